-- wrk script for the service benchmark. WRK_BODY, when set, makes every request a POST of that
-- JSON body; WRK_CLOSE, when set, asks for a new connection per request; WRK_AUTH, when set, is sent as the Authorization header. Prints one JSON line at the
-- end: requests per second, p50/p99 latency in microseconds, and the count of failed requests
-- (socket errors plus non-2xx/3xx answers).
local body = os.getenv("WRK_BODY")
local auth = os.getenv("WRK_AUTH")
local close = os.getenv("WRK_CLOSE")
if body and body ~= "" then
  wrk.method = "POST"
  wrk.body = body
  wrk.headers["Content-Type"] = "application/json"
end
if auth and auth ~= "" then
  wrk.headers["Authorization"] = auth
end
if close and close ~= "" then
  wrk.headers["Connection"] = "close"
end

function done(summary, latency, requests)
  local e = summary.errors
  local failed = e.connect + e.read + e.write + e.timeout + e.status
  io.write(string.format(
    '{"rps":%.1f,"p50_us":%d,"p99_us":%d,"requests":%d,"failed":%d}\n',
    summary.requests / (summary.duration / 1e6), latency:percentile(50),
    latency:percentile(99), summary.requests, failed))
end
