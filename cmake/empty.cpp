// Intentionally empty: the plug-in is its core library, linked whole.
