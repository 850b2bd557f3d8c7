// Validates the served API document as Swagger 2.0, then opens the viewer in
// headless Chromium against a real server and checks that the title and every
// operation are rendered under their tags, that an operation expands, and that
// "Try it out" sends the init data pasted into the Authorize dialog. A
// screenshot is saved in the build folder.
//
// usage: node browser_check.mjs <server binary> <sign-init-data binary> <source dir> <build dir>
// env:   TEST_DATABASE_URL, TEST_REDIS_URL
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createRequire } from "node:module";

const [serverBin, signBin, sourceDir, buildDir] = process.argv.slice(2).map((p) => resolve(p));
const require = createRequire(join(sourceDir, "package.json"));
const { chromium } = require("playwright-core");
const SwaggerParser = require("@apidevtools/swagger-parser");

function fail(msg) {
  console.error("FAIL: " + msg);
  process.exit(1);
}

function findChromium() {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
  for (const name of ["chromium", "chromium-browser", "google-chrome"]) {
    const r = spawnSync("sh", ["-c", `command -v ${name}`], { encoding: "utf8" });
    if (r.status === 0 && r.stdout.trim()) return r.stdout.trim();
  }
  fail("no chromium on PATH (set CHROMIUM_PATH)");
}

function freePort() {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function psql(url, sql) {
  const r = spawnSync("psql", [url, "-v", "ON_ERROR_STOP=1", "-q", "-c", sql], { encoding: "utf8" });
  if (r.status !== 0) fail("psql: " + r.stderr);
}

async function waitForPort(port, ms) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    try {
      const res = await fetch(`http://127.0.0.1:${port}/swagger/doc.json`);
      if (res.ok) return;
    } catch {}
    await new Promise((r) => setTimeout(r, 100));
  }
  fail("server did not start");
}

const adminUrl = process.env.TEST_DATABASE_URL;
const redisUrl = process.env.TEST_REDIS_URL;
if (!adminUrl || !redisUrl) fail("TEST_DATABASE_URL and TEST_REDIS_URL must be set");

const dbName = `browser_${process.pid}`;
psql(adminUrl, `DROP DATABASE IF EXISTS ${dbName}`);
psql(adminUrl, `CREATE DATABASE ${dbName}`);
const dbUrl = adminUrl.replace(/\/[^/?]*(\?|$)/, `/${dbName}$1`);
psql(dbUrl, readFileSync(join(sourceDir, "db/schema.sql"), "utf8"));

const port = await freePort();
const botToken = "123456:browser-check-token";
const server = spawn(serverBin, [], {
  cwd: mkdtempSync(join(tmpdir(), "browser-check-")),
  env: { PATH: process.env.PATH, PORT: String(port), DATABASE_URL: dbUrl, REDIS_URL: redisUrl,
         SECRET_KEY: "browser-check", BOT_TOKEN: botToken },
  stdio: ["ignore", "ignore", "inherit"],
});
let browser;
const cleanup = () => { try { server.kill("SIGKILL"); } catch {} };
process.on("exit", cleanup);

try {
  await waitForPort(port, 20000);

  // The document as served must be valid Swagger 2.0.
  const doc = await (await fetch(`http://127.0.0.1:${port}/swagger/doc.json`)).json();
  try {
    const api = await SwaggerParser.validate(structuredClone(doc));
    if (api.swagger !== "2.0") fail("not a Swagger 2.0 document");
  } catch (err) {
    fail("swagger-parser: " + err.message);
  }
  const sign = spawnSync(signBin, ["--bot-token", botToken, "--id", "4242", "--first-name", "Browser"], { encoding: "utf8" });
  if (sign.status !== 0) fail("sign-init-data: " + sign.stderr);
  const initData = sign.stdout.trim();

  const asRoot = process.getuid?.() === 0;
  browser = await chromium.launch({
    executablePath: findChromium(),
    chromiumSandbox: !asRoot,  // Chromium refuses to start sandboxed as root
    args: ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
  const page = await browser.newPage();
  // The document names the development host (port 8080); send its requests to this server.
  await page.route(/^http:\/\/localhost:8080\//, (route) =>
    route.continue({ url: route.request().url().replace("http://localhost:8080/", `http://127.0.0.1:${port}/`) }));
  await page.goto(`http://127.0.0.1:${port}/swagger/index.html`);
  await page.waitForSelector(".opblock", { timeout: 30000 });

  const operations = await page.locator(".opblock").count();
  if (operations !== 34) fail(`expected 34 operations, saw ${operations}`);
  const tags = (await page.locator(".opblock-tag").allTextContents()).map((t) => t.trim().split(/\s/)[0]);
  for (const tag of ["admin", "auth", "qr", "questions", "quizzes", "rewards", "user"])
    if (!tags.includes(tag)) fail(`tag ${tag} missing (saw ${tags.join(",")})`);
  const title = await page.locator(".info .title").textContent();
  if (!title.includes("Telegram Quiz Mini App API")) fail("title missing: " + title);

  // Authorize with the init data, then try GET /api/auth/me.
  await page.locator("button.authorize").first().click();
  const dialog = page.locator(".auth-container").filter({ hasText: "X-Telegram-WebApp-Init-Data" });
  await dialog.locator("input").fill(initData);
  await dialog.locator("button.authorize").click();
  await page.locator("button.btn-done").first().click();

  const me = page.locator(".opblock-get").filter({ hasText: "/api/auth/me" }).first();
  await me.locator(".opblock-summary").click();
  await me.locator("button.try-out__btn").click();
  await me.locator("button.execute").click();
  const status = me.locator(".live-responses-table .response .response-col_status").first();
  await status.waitFor({ timeout: 15000 });
  const code = (await status.textContent()).trim();
  if (code !== "200") fail(`GET /api/auth/me from the viewer answered ${code}`);
  await page.screenshot({ path: join(buildDir, "swagger-ui.png"), fullPage: true });
  const body = await me.locator(".live-responses-table .response-col_description pre").first().textContent();
  if (!body.includes("User data retrieved successfully") || !body.includes("4242"))
    fail("unexpected body: " + body);
  console.log("browser check passed: valid Swagger 2.0, 34 operations, 7 tags, authorised request answered 200; " +
              "screenshot " + join(buildDir, "swagger-ui.png"));
} finally {
  if (browser) await browser.close();
  cleanup();
  psql(adminUrl, `DROP DATABASE IF EXISTS ${dbName} WITH (FORCE)`);
}
