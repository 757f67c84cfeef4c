// Keeps the printers library non-empty.
