-- wrk script for bench/run.sh: every request carries init data taken from a
-- pool signed just before the run; QR redemptions each send a token of their
-- own. Settings come from the environment:
--   BENCH_METHOD, BENCH_PATH, BENCH_BODY   the request
--   BENCH_INIT_FILE                        one signed init data per line
--   BENCH_QR_PREFIX                        when set, the body is {"payload":"<token>"}
--                                          with tokens <prefix><zero-padded n>, 32 characters,
--                                          n = thread + k * BENCH_THREADS (never repeated)
-- The summary is one machine-readable line starting with "BENCH".

local method = os.getenv("BENCH_METHOD") or "GET"
local path = os.getenv("BENCH_PATH") or "/"
local body = os.getenv("BENCH_BODY")
if body == "" then body = nil end
local initFile = os.getenv("BENCH_INIT_FILE")
local qrPrefix = os.getenv("BENCH_QR_PREFIX")
if qrPrefix == "" then qrPrefix = nil end

local nthreads = tonumber(os.getenv("BENCH_THREADS") or "1")
local count = 0

function setup(thread)
  thread:set("tid", count)
  count = count + 1
end

local pool = {}
local n = 0
local k = 0
local headers = {}

function init(args)
  if initFile then
    for line in io.lines(initFile) do
      if line ~= "" then
        n = n + 1
        pool[n] = line
      end
    end
  end
  if n == 0 then pool[1] = "" n = 1 end
  headers["Content-Type"] = "application/json"
  math.randomseed(tid * 7919 + os.time())
  k = 0
end

function request()
  headers["X-Telegram-WebApp-Init-Data"] = pool[math.random(n)]
  local b = body
  if qrPrefix then
    local idx = tid + k * nthreads
    k = k + 1
    local digits = 32 - #qrPrefix
    b = '{"payload":"' .. qrPrefix .. string.format("%0" .. digits .. "d", idx) .. '"}'
  end
  return wrk.format(method, path, headers, b)
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("BENCH requests=%d duration_us=%d p50_us=%d p99_us=%d http_errors=%d sockerr=%d\n",
    summary.requests, summary.duration, latency:percentile(50), latency:percentile(99),
    e.status, e.connect + e.read + e.write + e.timeout))
end
