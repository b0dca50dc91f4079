# One chart of peers_bench results: two panels, keys 0 .. n-1 and random keys, one line per
# table. Called by bench/run-peers as
#   gnuplot -e "datadir='DIR'; case='hit_random'; ylabel='ns per lookup'; out='FILE.png'" peers.gp
# with DIR holding CASE_seq.dat and CASE_rand.dat from peers_report.py.

set terminal pngcairo size 1200,480 font "sans,10" noenhanced
set output out
set datafile missing "NaN"
set key top left box opaque
set grid xtics ytics mytics
set logscale x 2
set xrange [180:24000000]
set logscale y 10
set xlabel "n (entries)"
set ylabel ylabel
set xtics ("2^8" 256, "2^10" 1024, "2^12" 4096, "2^14" 16384, "2^16" 65536, "2^18" 262144, \
           "2^20" 1048576, "2^22" 4194304, "2^24" 16777216)
set style line 1 lw 2.5 pt 7 ps 1.0 lc rgb "#d62728"
set style line 2 lw 1.5 pt 5 ps 0.8 lc rgb "#7f7f7f"
set style line 3 lw 1.5 pt 9 ps 0.8 lc rgb "#1f77b4"
set style line 4 lw 1.5 pt 11 ps 0.8 lc rgb "#2ca02c"
set style line 5 lw 1.5 pt 13 ps 0.8 lc rgb "#9467bd"

set multiplot layout 1,2 title case
set title "keys 0 .. n-1"
plot for [i=2:6] sprintf("%s/%s_seq.dat", datadir, case) using 1:i with linespoints ls (i-1) \
     title columnheader(i)
set title "random distinct keys"
plot for [i=2:6] sprintf("%s/%s_rand.dat", datadir, case) using 1:i with linespoints ls (i-1) \
     title columnheader(i)
unset multiplot
