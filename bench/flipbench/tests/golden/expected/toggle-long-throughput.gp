set title 'toggle-long: throughput against concurrency'
set xlabel 'concurrent clients'
set ylabel 'messages/s'
set grid
set key outside right
set datafile missing 'NaN'
set yrange [0:*]
set logscale x 2
set terminal svg size 960,540 dynamic font 'sans,11'
set output '{out}/toggle-long-throughput.svg'
plot '{out}/toggle-long.dat' using 1:2 with points pt 5 ps 1.3 title 'floor', '{out}/toggle-long.dat' using 1:3 with points pt 7 ps 1.3 title 'flipiter', '{out}/toggle-long.dat' using 1:4 with points pt 7 ps 1.3 title 'flipfork', '{out}/toggle-long.dat' using 1:5 with points pt 7 ps 1.3 title 'flipthread', '{out}/toggle-long.dat' using 1:6 with points pt 7 ps 1.3 title 'flipcrew', '{out}/toggle-long.dat' using 1:7 with points pt 7 ps 1.3 title 'flipfleet'
set terminal pngcairo size 960,540
set output '{out}/toggle-long-throughput.png'
replot
