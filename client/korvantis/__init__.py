"""Minimal korvantis client: command framework, bar cache, application state and CLI."""
