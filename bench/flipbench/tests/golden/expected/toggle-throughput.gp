set title 'toggle: throughput against concurrency'
set xlabel 'concurrent clients'
set ylabel 'messages/s'
set grid
set key outside right
set datafile missing 'NaN'
set yrange [0:*]
set logscale x 2
set terminal svg size 960,540 dynamic font 'sans,11'
set output '{out}/toggle-throughput.svg'
plot '{out}/toggle.dat' using 1:2 with points pt 5 ps 1.3 title 'floor', '{out}/toggle.dat' using 1:3 with points pt 7 ps 1.3 title 'flipiter', '{out}/toggle.dat' using 1:4 with points pt 7 ps 1.3 title 'flipfork', '{out}/toggle.dat' using 1:5 with points pt 7 ps 1.3 title 'flipthread', '{out}/toggle.dat' using 1:6 with points pt 7 ps 1.3 title 'flipcrew', '{out}/toggle.dat' using 1:7 with points pt 7 ps 1.3 title 'flipfleet'
set terminal pngcairo size 960,540
set output '{out}/toggle-throughput.png'
replot
