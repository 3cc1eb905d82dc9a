"""Terminal utilities: command argument descriptors and table printing."""
