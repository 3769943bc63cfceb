set title 'cgi: p99 against concurrency'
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
set output '{out}/cgi-p99.svg'
plot '{out}/cgi.dat' using 1:5 with points pt 7 ps 1.3 title 'brisko', '{out}/cgi.dat' using 1:6 with points pt 7 ps 1.3 title 'briskofork', '{out}/cgi.dat' using 1:7 with points pt 7 ps 1.3 title 'briskothread'
set terminal pngcairo size 960,540
set output '{out}/cgi-p99.png'
replot
