// The unit that carries the precompiled headers of the program's libraries.
