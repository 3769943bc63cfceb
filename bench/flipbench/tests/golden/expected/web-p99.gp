set title 'web: p99 against concurrency'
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
set output '{out}/web-p99.svg'
plot '{out}/web.dat' using 1:10 with points pt 5 ps 1.3 title 'nginx-1w', '{out}/web.dat' using 1:11 with points pt 5 ps 1.3 title 'nginx-4w', '{out}/web.dat' using 1:12 with points pt 5 ps 1.3 title 'lighttpd', '{out}/web.dat' using 1:13 with points pt 5 ps 1.3 title 'busybox', '{out}/web.dat' using 1:14 with points pt 7 ps 1.3 title 'brisko', '{out}/web.dat' using 1:15 with points pt 7 ps 1.3 title 'briskofork', '{out}/web.dat' using 1:16 with points pt 7 ps 1.3 title 'briskothread', '{out}/web.dat' using 1:17 with points pt 7 ps 1.3 title 'filehaven'
set terminal pngcairo size 960,540
set output '{out}/web-p99.png'
replot
