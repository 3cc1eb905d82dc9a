"""Command framework and the command packages."""
