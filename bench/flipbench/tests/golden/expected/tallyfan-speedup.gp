set title 'tallyfan: speed-up against threads'
set xlabel 'threads'
set ylabel 'speed-up over 1 thread'
set grid
set key outside right
set datafile missing 'NaN'
set yrange [0:*]
set logscale x 2
set logscale y 2
set yrange [*:*]
set terminal svg size 960,540 dynamic font 'sans,11'
set output '{out}/tallyfan-speedup.svg'
plot '{out}/tallyfan.dat' using 1:2 with linespoints lw 2 title 'tallyfan', '{out}/tallyfan.dat' using 1:3 with lines dt 2 title 'ideal', '{out}/tallyfan.dat' using 1:4 with linespoints lw 2 dt 3 title 'OpenMP reference'
set terminal pngcairo size 960,540
set output '{out}/tallyfan-speedup.png'
replot
