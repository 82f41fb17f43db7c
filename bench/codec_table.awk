# Turns codec_bench's CSV output (rounds as repetitions, aggregates only) into
# one table: per comparison the median over the rounds of our CPU time per
# operation and of libprotobuf's, the median of the per-round ratios, the
# target where one is set, and the allocations per operation of each side.
#
# Benchmark names are <operation>/<content>/<their side>/iterations:1_<aggregate>;
# the counters (ours_ns, theirs_ns, ratio, ours_allocs, theirs_allocs) are
# found by the names in the header line.
BEGIN {
  FS = ","
  # Rows in this order, whatever order the rounds ran in.
  nrows = split("RequestPhase.Marshal client-request libprotobuf,RequestPhase.Marshal full-request libprotobuf," \
                "Response.Unmarshal verdict libprotobuf-fresh,Response.Unmarshal verdict libprotobuf-reused," \
                "Response.Unmarshal three-headers libprotobuf-fresh,Response.Unmarshal three-headers libprotobuf-reused," \
                "RequestPhase.Unmarshal client-request libprotobuf-fresh,RequestPhase.Unmarshal client-request libprotobuf-reused," \
                "RequestPhase.Unmarshal full-request libprotobuf-fresh,RequestPhase.Unmarshal full-request libprotobuf-reused," \
                "LogPhase.Unmarshal two-headers libprotobuf-fresh,LogPhase.Unmarshal two-headers libprotobuf-reused", rows, ",")
}

function label(row,   p) {
  split(row, p, " ")
  if (p[3] == "libprotobuf-fresh") return p[1] " " p[2] " (fresh message)"
  if (p[3] == "libprotobuf-reused") return p[1] " " p[2] " (reused message)"
  return p[1] " " p[2]
}

# The ratio targets: <= limit, and the allocations that ours must make.
function target(row) {
  if (row == "RequestPhase.Marshal client-request libprotobuf") return "0.25 1"
  if (row == "Response.Unmarshal verdict libprotobuf-fresh") return "0.2 0"
  if (row == "Response.Unmarshal verdict libprotobuf-reused") return "0.35 0"
  return ""
}

function allocs(a) { return sprintf("%.0f", a) }

function unquote(s) {
  gsub(/"/, "", s)
  return s
}

$1 == "name" {
  for (i = 1; i <= NF; i++) col[unquote($i)] = i
  next
}

("ratio" in col) && $1 ~ /_median"$/ {
  name = unquote($1)
  sub(/_median$/, "", name)
  sub(/\/iterations:[0-9]+$/, "", name)
  n = split(name, part, "/")
  row = part[1] " " part[2] " " part[3]
  seen[row] = 1
  ours[row] = $col["ours_ns"] + 0
  theirs[row] = $col["theirs_ns"] + 0
  ratio[row] = $col["ratio"] + 0
  oursAllocs[row] = $col["ours_allocs"] + 0
  theirsAllocs[row] = $col["theirs_allocs"] + 0
}

END {
  printf "| %-54s | %9s | %16s | %6s | %-14s | %-23s |\n", "operation", "ours (ns)", "libprotobuf (ns)", "ratio", "target", "allocations (ours / pb)"
  printf "|%s|%s|%s|%s|%s|%s|\n", "--------------------------------------------------------", "----------:", "-----------------:", "-------:", "----------------", "-------------------------"
  misses = 0
  for (i = 1; i <= nrows; i++) {
    row = rows[i]
    if (!(row in seen)) continue
    t = target(row)
    verdict = ""
    if (t != "") {
      split(t, lim, " ")
      ok = ratio[row] <= lim[1] + 0 && allocs(oursAllocs[row]) == lim[2]
      verdict = sprintf("<= %s %s", lim[1], ok ? "met" : "MISSED")
      if (!ok) misses++
    }
    printf "| %-54s | %9.1f | %16.1f | %6.2f | %-14s | %-23s |\n", label(row), ours[row], theirs[row], ratio[row], verdict, allocs(oursAllocs[row]) " / " allocs(theirsAllocs[row])
  }
  if (misses) printf "\n%d codec target(s) missed.\n", misses
}
