"""Broker-side support: caches shared by commands."""
