-- wrk script for the load scripts: POSTs the run record named by PELMORA_RUN_BODY, each
-- request its own record (the same record sent again within a day is answered with the
-- run already stored, which would measure that instead of storing runs).
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
local f = assert(io.open(os.getenv("PELMORA_RUN_BODY"), "rb"))
local body = f:read("*a")
f:close()
local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("tid", threads)
end
local n = 0
function request()
  n = n + 1
  local b = body:gsub('"duration_ms":2104', '"duration_ms":' .. (tid * 100000000 + n), 1)
  return wrk.format(nil, nil, nil, b)
end
