set title 'web-capacity: latency against offered rate'
set xlabel 'offered rate (per second)'
set ylabel 'latency from the due time (µs)'
set grid
set key outside right
set datafile missing 'NaN'
set yrange [0:*]
set logscale x 2
set logscale y 2
set yrange [*:*]
set terminal svg size 960,540 dynamic font 'sans,11'
set output '{out}/web-capacity.svg'
plot '{out}/web-capacity-nginx-1w.dat' using 1:3 with linespoints lw 2 lc 1 title 'nginx-1w p99', '{out}/web-capacity-nginx-1w.dat' using 1:2 with lines dt 2 lc 1 title 'nginx-1w p50', '{out}/web-capacity-nginx-4w.dat' using 1:3 with linespoints lw 2 lc 2 title 'nginx-4w p99', '{out}/web-capacity-nginx-4w.dat' using 1:2 with lines dt 2 lc 2 title 'nginx-4w p50', '{out}/web-capacity-lighttpd.dat' using 1:3 with linespoints lw 2 lc 3 title 'lighttpd p99', '{out}/web-capacity-lighttpd.dat' using 1:2 with lines dt 2 lc 3 title 'lighttpd p50', '{out}/web-capacity-busybox.dat' using 1:3 with linespoints lw 2 lc 4 title 'busybox p99', '{out}/web-capacity-busybox.dat' using 1:2 with lines dt 2 lc 4 title 'busybox p50', '{out}/web-capacity-brisko.dat' using 1:3 with linespoints lw 2 lc 5 title 'brisko p99', '{out}/web-capacity-brisko.dat' using 1:2 with lines dt 2 lc 5 title 'brisko p50', '{out}/web-capacity-briskofork.dat' using 1:3 with linespoints lw 2 lc 6 title 'briskofork p99', '{out}/web-capacity-briskofork.dat' using 1:2 with lines dt 2 lc 6 title 'briskofork p50', '{out}/web-capacity-briskothread.dat' using 1:3 with linespoints lw 2 lc 7 title 'briskothread p99', '{out}/web-capacity-briskothread.dat' using 1:2 with lines dt 2 lc 7 title 'briskothread p50', '{out}/web-capacity-filehaven.dat' using 1:3 with linespoints lw 2 lc 8 title 'filehaven p99', '{out}/web-capacity-filehaven.dat' using 1:2 with lines dt 2 lc 8 title 'filehaven p50', 10000 with lines dt 3 lc rgb 'black' title 'p99 goal'
set terminal pngcairo size 960,540
set output '{out}/web-capacity.png'
replot
