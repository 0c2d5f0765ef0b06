# Prints one JSON document (the NoCloud seed's meta-data or network-config)
# as "path=value" lines in document order, for the guest's init to grep:
#   {"ethernets":{"public0":{"addresses":["192.0.2.10/24"]}}}
#   -> ethernets.public0.addresses.0=192.0.2.10/24
# Object members join with ".", array items by their index. Strings print
# with \" \\ \/ \n \t undone (other escapes stay as written); numbers, true,
# false and null print as written; empty objects and arrays print nothing.
# Exits 1 on text that is not one JSON value. Runs under busybox awk.

function fail(what) {
  print "json-lines: " what " at byte " pos > "/dev/stderr"
  failed = 1
  exit 1
}

function skip_space() {
  while (pos <= len && index(" \t\r\n", substr(text, pos, 1)) > 0) pos++
}

function expect(c) {
  skip_space()
  if (substr(text, pos, 1) != c) fail("expected '" c "'")
  pos++
}

function read_string(    out, c, e) {
  expect("\"")
  out = ""
  while (pos <= len) {
    c = substr(text, pos, 1)
    pos++
    if (c == "\"") return out
    if (c == "\\") {
      e = substr(text, pos, 1)
      pos++
      if (e == "n") out = out "\n"
      else if (e == "t") out = out "\t"
      else if (e == "\"" || e == "\\" || e == "/") out = out e
      else out = out "\\" e
    } else {
      out = out c
    }
  }
  fail("unterminated string")
}

function read_bare(    start, c) {
  start = pos
  while (pos <= len) {
    c = substr(text, pos, 1)
    if (index(",]} \t\r\n", c) > 0) break
    pos++
  }
  if (pos == start) fail("expected a value")
  return substr(text, start, pos - start)
}

function join(path, name) {
  return path == "" ? name : path "." name
}

function read_value(path,    c, key, index_) {
  skip_space()
  c = substr(text, pos, 1)
  if (c == "{") {
    pos++
    skip_space()
    if (substr(text, pos, 1) == "}") { pos++; return }
    while (1) {
      key = read_string()
      expect(":")
      read_value(join(path, key))
      skip_space()
      c = substr(text, pos, 1)
      pos++
      if (c == "}") return
      if (c != ",") fail("expected ',' or '}'")
    }
  }
  if (c == "[") {
    pos++
    skip_space()
    if (substr(text, pos, 1) == "]") { pos++; return }
    index_ = 0
    while (1) {
      read_value(join(path, index_))
      index_++
      skip_space()
      c = substr(text, pos, 1)
      pos++
      if (c == "]") return
      if (c != ",") fail("expected ',' or ']'")
    }
  }
  if (c == "\"") {
    print path "=" read_string()
    return
  }
  print path "=" read_bare()
}

{ text = text $0 "\n" }

END {
  if (failed) exit 1
  len = length(text)
  pos = 1
  read_value("")
  skip_space()
  if (pos <= len) fail("text after the value")
}
