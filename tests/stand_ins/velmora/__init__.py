"""Test stand-in for the toolkit package (only what the engine imports)."""
