set title 'toggle-long: p99 against concurrency'
set xlabel 'concurrent clients'
set ylabel 'p99 latency (µs, log scale)'
set grid
set key outside right
set datafile missing 'NaN'
set yrange [0:*]
set logscale x 2
set logscale y 10
set yrange [*:*]
set terminal svg size 960,540 dynamic font 'sans,11'
set output '{out}/toggle-long-p99.svg'
plot '{out}/toggle-long.dat' using 1:8 with points pt 5 ps 1.3 title 'floor', '{out}/toggle-long.dat' using 1:9 with points pt 7 ps 1.3 title 'flipiter', '{out}/toggle-long.dat' using 1:10 with points pt 7 ps 1.3 title 'flipfork', '{out}/toggle-long.dat' using 1:11 with points pt 7 ps 1.3 title 'flipthread', '{out}/toggle-long.dat' using 1:12 with points pt 7 ps 1.3 title 'flipcrew', '{out}/toggle-long.dat' using 1:13 with points pt 7 ps 1.3 title 'flipfleet'
set terminal pngcairo size 960,540
set output '{out}/toggle-long-p99.png'
replot
