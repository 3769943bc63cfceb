set title 'web: throughput against concurrency'
set xlabel 'concurrent clients'
set ylabel 'requests/s'
set grid
set key outside right
set datafile missing 'NaN'
set yrange [0:*]
set logscale x 2
set terminal svg size 960,540 dynamic font 'sans,11'
set output '{out}/web-throughput.svg'
plot '{out}/web.dat' using 1:2 with points pt 5 ps 1.3 title 'nginx-1w', '{out}/web.dat' using 1:3 with points pt 5 ps 1.3 title 'nginx-4w', '{out}/web.dat' using 1:4 with points pt 5 ps 1.3 title 'lighttpd', '{out}/web.dat' using 1:5 with points pt 5 ps 1.3 title 'busybox', '{out}/web.dat' using 1:6 with points pt 7 ps 1.3 title 'brisko', '{out}/web.dat' using 1:7 with points pt 7 ps 1.3 title 'briskofork', '{out}/web.dat' using 1:8 with points pt 7 ps 1.3 title 'briskothread', '{out}/web.dat' using 1:9 with points pt 7 ps 1.3 title 'filehaven'
set terminal pngcairo size 960,540
set output '{out}/web-throughput.png'
replot
