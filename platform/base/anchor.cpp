// Keeps the base library non-empty.
