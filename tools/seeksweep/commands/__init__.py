"""The commands of tools/sweep, one module each with its settings dataclass: sweep (the sweep
of one binary, the command run when none is named), ab (two binaries in pairs of runs, and a
verdict per cell), compare (two results files), plot (the charts again), cachegrind (counts
under valgrind's cache simulator) and spread (one seekbench command line over several runs).
None imports another: what two of them share is in the modules of the package below them."""
