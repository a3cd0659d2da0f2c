# Requests per second through the scripted outage, every run of
# bench/results/outage.csv on one chart: lease requests above, report
# requests below; the refused, 503 and stall phases shaded.
#   gnuplot -e "results='bench/results'" bench/outage.gp
if (!exists("results")) results = 'bench/results'
csv = results.'/outage.csv'
set terminal pngcairo size 1000,760 font ",10"
set output results.'/outage.png'
set datafile separator ','

stats csv every ::1 using (strcol(3) eq 'refused' ? $2 : 1/0) nooutput name 'R'
stats csv every ::1 using (strcol(3) eq 'unavailable' ? $2 : 1/0) nooutput name 'U'
stats csv every ::1 using (strcol(3) eq 'stalled' ? $2 : 1/0) nooutput name 'S'
stats csv every ::1 using 2 nooutput name 'T'
set object 1 rect from R_min, graph 0 to R_max + 1, graph 1 fc rgb '#f4cccc' fs solid 1.0 noborder behind
set object 2 rect from U_min, graph 0 to U_max + 1, graph 1 fc rgb '#fce5cd' fs solid 1.0 noborder behind
set object 3 rect from S_min, graph 0 to S_max + 1, graph 1 fc rgb '#d9d2e9' fs solid 1.0 noborder behind
set label 3 'stall' at S_max + 1.5, graph 0.96 left
set label 1 'connections refused' at (R_min + R_max + 1) / 2, graph 0.96 center
set label 2 '503, Retry-After' at (U_min + U_max + 1) / 2, graph 0.96 center
set xrange [0:T_max + 1]
set grid
set yrange [0:*]
set lmargin 10
set key top right opaque box

set multiplot layout 2,1 title "Site outage with many workers (WORKER\\_POLL\\_MS=5000): attempts per second, as the site and the workers' consoles saw them"
set ylabel 'lease requests per second'
set xlabel ''
plot csv every ::1 using ($2 + 0.5):(strcol(1) eq 'no_backoff' ? $4 : 1/0) with lines lw 2 lc rgb '#cc0000' title 'without back-off', \
     ''  every ::1 using ($2 + 0.5):(strcol(1) eq 'backoff' ? $4 : 1/0) with lines lw 2 lc rgb '#1155cc' title 'with back-off'
unset label 1
unset label 2
unset label 3
set ylabel 'report requests per second'
set xlabel 'seconds since the site started'
plot csv every ::1 using ($2 + 0.5):(strcol(1) eq 'no_backoff' ? $8 : 1/0) with lines lw 2 lc rgb '#cc0000' title 'without back-off', \
     ''  every ::1 using ($2 + 0.5):(strcol(1) eq 'backoff' ? $8 : 1/0) with lines lw 2 lc rgb '#1155cc' title 'with back-off'
unset multiplot
