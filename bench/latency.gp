set terminal png size 960,540
set output 'bench/latency.png'
set title 'Key press to gadget report on the test bed'
set xlabel 'microseconds from injection to the gadget write'
set ylabel 'presses per 25 us'
set logscale y
set yrange [0.8:*]
set grid
set key top right
plot 'bench/latency.dat' using ($1+12.5):($2>0?$2:1/0) with linespoints lw 2 title 'floor (pair\_relay)', \
     '' using ($1+12.5):($3>0?$3:1/0) with linespoints lw 2 title 'evtunnel + hostfeed'
