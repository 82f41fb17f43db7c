# Turns codec_bench's CSV output (run with repetitions, aggregates only) into
# one table: per operation the median CPU time of ours and of libprotobuf's,
# their ratio, the target where one is set, and the allocations per operation.
#
# Benchmark names are <operation>/<content>/<side>_<aggregate>.
BEGIN {
  FS = ","
  # Rows in this order, whatever order the repetitions ran in.
  nops = split("RequestPhase.Marshal client-request,RequestPhase.Marshal full-request," \
               "Response.Unmarshal verdict,Response.Unmarshal three-headers," \
               "RequestPhase.Unmarshal client-request,RequestPhase.Unmarshal full-request," \
               "LogPhase.Unmarshal two-headers", ops, ",")
}

function label(op, side) {
  if (side == "libprotobuf-fresh") return op " (fresh message)"
  if (side == "libprotobuf-reused") return op " (reused message)"
  return op
}

# The ratio targets: <= limit, and the allocations that ours must make.
function target(row) {
  if (row == "RequestPhase.Marshal client-request") return "0.25 1"
  if (row == "Response.Unmarshal verdict (fresh message)") return "0.2 0"
  if (row == "Response.Unmarshal verdict (reused message)") return "0.35 0"
  return ""
}

function allocs(a) { return sprintf("%.0f", a) }

NR > 1 && $1 ~ /_median"$/ {
  name = $1
  gsub(/"/, "", name)
  sub(/_median$/, "", name)
  n = split(name, part, "/")
  side = part[n]
  op = part[1] " " part[2]
  ns[op, side] = $4 + 0
  alloc[op, side] = $11 + 0
}

END {
  printf "| %-54s | %9s | %16s | %6s | %-14s | %-23s |\n", "operation", "ours (ns)", "libprotobuf (ns)", "ratio", "target", "allocations (ours / pb)"
  printf "|%s|%s|%s|%s|%s|%s|\n", "--------------------------------------------------------", "----------:", "-----------------:", "-------:", "----------------", "-------------------------"
  misses = 0
  for (i = 1; i <= nops; i++) {
    op = ops[i]
    if (!((op, "ours") in ns)) continue
    for (j = 1; j <= 3; j++) {
      side = j == 1 ? "libprotobuf" : j == 2 ? "libprotobuf-fresh" : "libprotobuf-reused"
      if (!((op, side) in ns)) continue
      row = label(op, side)
      ratio = ns[op, side] > 0 ? ns[op, "ours"] / ns[op, side] : 0
      t = target(row)
      verdict = ""
      if (t != "") {
        split(t, lim, " ")
        ok = ratio <= lim[1] + 0 && allocs(alloc[op, "ours"]) == lim[2]
        verdict = sprintf("<= %s %s", lim[1], ok ? "met" : "MISSED")
        if (!ok) misses++
      }
      printf "| %-54s | %9.1f | %16.1f | %6.2f | %-14s | %-23s |\n", row, ns[op, "ours"], ns[op, side], ratio, verdict, allocs(alloc[op, "ours"]) " / " allocs(alloc[op, side])
    }
  }
  if (misses) printf "\n%d codec target(s) missed.\n", misses
}
