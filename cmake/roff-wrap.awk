# Breaks text lines of a roff page longer than 80 bytes at blanks, as mandoc
# -T lint asks. Filling joins the pieces again, so the page renders the same.
# Requests (lines starting with . or ') and no-fill blocks (.nf to .fi) stay
# as they are, and no piece starts with . or ' or follows an escaped blank.
/^\.nf/ { nofill = 1 }
/^\.fi/ { nofill = 0 }
{
  line = $0
  first = substr(line, 1, 1)
  if (nofill || first == "." || first == "'") { print line; next }
  while (length(line) > 80) {
    cut = 0
    for (i = 81; i > 1; i--) {
      if (substr(line, i, 1) == " " && substr(line, i - 1, 1) != "\\" &&
          substr(line, i + 1, 1) != "." && substr(line, i + 1, 1) != "'" &&
          substr(line, i + 1, 1) != " ") {
        cut = i
        break
      }
    }
    if (!cut) break
    print substr(line, 1, cut - 1)
    line = substr(line, cut + 1)
  }
  print line
}
