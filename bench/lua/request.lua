-- One kind of request for wrk, described by the arguments after "--":
--
--   METHOD PATH DEPTH BODY_FILE COUNT
--
-- DEPTH and BODY_FILE may be "-" for none; a body is sent as application/xml. A PATH that holds
-- "{n}" gets a random number in [0, COUNT) for every request; any other request is built once.
-- Headers given to wrk with -H (Authorization) are kept.

local counter = 0

function setup(thread)
  counter = counter + 1
  thread:set("seed", counter)
end

local fixed, template, count

function init(args)
  wrk.method = args[1]
  if args[3] ~= "-" then
    wrk.headers["Depth"] = args[3]
  end
  if args[4] ~= "-" then
    local f = assert(io.open(args[4], "rb"))
    wrk.body = f:read("*a")
    f:close()
    wrk.headers["Content-Type"] = "application/xml; charset=utf-8"
  end
  count = tonumber(args[5]) or 0
  if args[2]:find("{n}", 1, true) then
    template = args[2]
    math.randomseed(seed * 7919)
  else
    fixed = wrk.format(nil, args[2])
  end
end

function request()
  if fixed then
    return fixed
  end
  local path = template:gsub("{n}", tostring(math.random(0, count - 1)))
  return wrk.format(nil, path)
end
