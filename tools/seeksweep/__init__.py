"""seekbench across table sizes and lookup-map modes: the runs, their results files, the
charts and the comparison of two sweeps. tools/sweep is its command line (cli.main)."""
