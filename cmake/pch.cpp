// A unit that carries precompiled headers for the targets that reuse them.
