"""Live market quote commands; command modules are installed into this package."""
