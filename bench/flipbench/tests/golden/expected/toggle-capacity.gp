set title 'toggle-capacity: latency against offered rate'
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
set output '{out}/toggle-capacity.svg'
plot '{out}/toggle-capacity-floor.dat' using 1:3 with linespoints lw 2 lc 1 title 'floor p99', '{out}/toggle-capacity-floor.dat' using 1:2 with lines dt 2 lc 1 title 'floor p50', '{out}/toggle-capacity-flipiter.dat' using 1:3 with linespoints lw 2 lc 2 title 'flipiter p99', '{out}/toggle-capacity-flipiter.dat' using 1:2 with lines dt 2 lc 2 title 'flipiter p50', '{out}/toggle-capacity-flipfork.dat' using 1:3 with linespoints lw 2 lc 3 title 'flipfork p99', '{out}/toggle-capacity-flipfork.dat' using 1:2 with lines dt 2 lc 3 title 'flipfork p50', '{out}/toggle-capacity-flipthread.dat' using 1:3 with linespoints lw 2 lc 4 title 'flipthread p99', '{out}/toggle-capacity-flipthread.dat' using 1:2 with lines dt 2 lc 4 title 'flipthread p50', '{out}/toggle-capacity-flipcrew.dat' using 1:3 with linespoints lw 2 lc 5 title 'flipcrew p99', '{out}/toggle-capacity-flipcrew.dat' using 1:2 with lines dt 2 lc 5 title 'flipcrew p50', '{out}/toggle-capacity-flipfleet.dat' using 1:3 with linespoints lw 2 lc 6 title 'flipfleet p99', '{out}/toggle-capacity-flipfleet.dat' using 1:2 with lines dt 2 lc 6 title 'flipfleet p50', 10000 with lines dt 3 lc rgb 'black' title 'p99 goal'
set terminal pngcairo size 960,540
set output '{out}/toggle-capacity.png'
replot
