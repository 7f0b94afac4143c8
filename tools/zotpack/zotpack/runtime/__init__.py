"""The modules a build puts into every package.

They run inside the frozen program: the importer (_zotimport) and the
bootstrap (_zotboot) as compiled-module entries, the run-time fixes
(_zotfixes) in the module archive."""
