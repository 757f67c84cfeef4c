// Keeps the core library non-empty.
