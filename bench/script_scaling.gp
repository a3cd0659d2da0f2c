# The ranking script's time against its candidate count (classical path),
# from bench/results/script_scaling.csv.
#   gnuplot -e "results='bench/results'" bench/script_scaling.gp
if (!exists("results")) results = 'bench/results'
set terminal pngcairo size 800,520 font ",10"
set output results.'/script_scaling.png'
set datafile separator ','
set key top left
set logscale xy
set grid
set xlabel 'candidates'
set ylabel 'time (ms)'
set xrange [5:200000]
set title 'qiskit\_worker.py, classical path: median wall and CPU time per run'
# What linear growth would look like: the interpreter's start-up (CPU time of
# a run without candidates) plus a constant cost per candidate, fitted to the
# CPU time at 100,000 candidates.
stats results.'/script_scaling.csv' using ($1 == 0 ? $4 : 1/0) nooutput
t_empty = STATS_max
stats results.'/script_scaling.csv' using ($1 == 100000 ? $4 : 1/0) nooutput
per = (STATS_max - t_empty) / 100000.0
plot results.'/script_scaling.csv' using ($1 > 0 ? $1 : 1/0):3 every ::1 with linespoints pt 7 title 'wall', \
     ''                            using ($1 > 0 ? $1 : 1/0):4 every ::1 with linespoints pt 5 title 'CPU', \
     t_empty + per * x with lines dt 2 lc rgb 'gray40' title 'start-up + linear', \
     120000 with lines lc rgb 'red' title '120 s deadline'
