set title 'cgi: throughput against concurrency'
set xlabel 'concurrent clients'
set ylabel 'requests/s'
set grid
set key outside right
set datafile missing 'NaN'
set yrange [0:*]
set logscale x 2
set terminal svg size 960,540 dynamic font 'sans,11'
set output '{out}/cgi-throughput.svg'
plot '{out}/cgi.dat' using 1:2 with points pt 7 ps 1.3 title 'brisko', '{out}/cgi.dat' using 1:3 with points pt 7 ps 1.3 title 'briskofork', '{out}/cgi.dat' using 1:4 with points pt 7 ps 1.3 title 'briskothread'
set terminal pngcairo size 960,540
set output '{out}/cgi-throughput.png'
replot
