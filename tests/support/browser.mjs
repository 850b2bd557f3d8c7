// Shared pieces of the checks in headless Chromium: a fresh database with the
// schema, the real server binary started on a free port against it and the
// test Redis, init data signed by the sign-init-data tool, and Chromium (found
// on PATH, or CHROMIUM_PATH) driven by playwright-core.
//
// env: TEST_DATABASE_URL, TEST_REDIS_URL (as scripts/test.sh exports them)
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createRequire } from "node:module";

export function fail(msg) {
  console.error("FAIL: " + msg);
  process.exit(1);
}

// A package of the project's node_modules.
export function projectRequire(sourceDir) {
  return createRequire(join(sourceDir, "package.json"));
}

export function findChromium() {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
  for (const name of ["chromium", "chromium-browser", "google-chrome"]) {
    const r = spawnSync("sh", ["-c", `command -v ${name}`], { encoding: "utf8" });
    if (r.status === 0 && r.stdout.trim()) return r.stdout.trim();
  }
  fail("no chromium on PATH (set CHROMIUM_PATH)");
}

export async function launchChromium(chromium) {
  const asRoot = process.getuid?.() === 0;
  return chromium.launch({
    executablePath: findChromium(),
    chromiumSandbox: !asRoot,  // Chromium refuses to start sandboxed as root
    args: ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
}

export function freePort() {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export function psql(url, sql) {
  const r = spawnSync("psql", [url, "-v", "ON_ERROR_STOP=1", "-q", "-c", sql], { encoding: "utf8" });
  if (r.status !== 0) fail("psql: " + r.stderr);
}

async function waitForServer(base, ms) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    try {
      const res = await fetch(`${base}/swagger/doc.json`);
      if (res.ok) return;
    } catch {}
    await new Promise((r) => setTimeout(r, 100));
  }
  fail("server did not start");
}

// A fresh database, migrated, and the server on it. Returns
// { base, port, dbUrl, botToken, stop } (stop also drops the database).
export async function startServer({ serverBin, sourceDir, name, env = {} }) {
  const adminUrl = process.env.TEST_DATABASE_URL;
  const redisUrl = process.env.TEST_REDIS_URL;
  if (!adminUrl || !redisUrl) fail("TEST_DATABASE_URL and TEST_REDIS_URL must be set");
  const dbName = `${name}_${process.pid}`;
  psql(adminUrl, `DROP DATABASE IF EXISTS ${dbName}`);
  psql(adminUrl, `CREATE DATABASE ${dbName}`);
  const dbUrl = adminUrl.replace(/\/[^/?]*(\?|$)/, `/${dbName}$1`);
  // The schema as production gets it: the server's own migrations.
  execFileSync(serverBin, ["migrate"], {
    env: { PATH: process.env.PATH, DATABASE_URL: dbUrl },
    cwd: tmpdir(),
    stdio: ["ignore", "ignore", "inherit"],
  });

  const port = await freePort();
  const botToken = `123456:${name}-token`;
  const server = spawn(serverBin, [], {
    cwd: mkdtempSync(join(tmpdir(), `${name}-`)),
    env: { PATH: process.env.PATH, PORT: String(port), DATABASE_URL: dbUrl, REDIS_URL: redisUrl,
           SECRET_KEY: name, BOT_TOKEN: botToken, ...env },
    stdio: ["ignore", "ignore", "inherit"],
  });
  const kill = () => { try { server.kill("SIGKILL"); } catch {} };
  process.on("exit", kill);
  const base = `http://127.0.0.1:${port}`;
  await waitForServer(base, 20000);
  return {
    base, port, dbUrl, botToken,
    stop() {
      kill();
      psql(adminUrl, `DROP DATABASE IF EXISTS ${dbName} WITH (FORCE)`);
    },
  };
}

// Init data for a Telegram user, signed now (or at authDate, seconds), with
// the user's language and the launch's start_param when given.
export function signInitData(signBin, botToken, { id, firstName, lastName, username, authDate, languageCode, startParam }) {
  const args = ["--bot-token", botToken, "--id", String(id)];
  if (firstName) args.push("--first-name", firstName);
  if (lastName) args.push("--last-name", lastName);
  if (username) args.push("--username", username);
  if (languageCode) args.push("--language-code", languageCode);
  if (startParam) args.push("--start-param", startParam);
  if (authDate !== undefined) args.push("--auth-date", String(authDate));
  const r = spawnSync(signBin, args, { encoding: "utf8" });
  if (r.status !== 0) fail("sign-init-data: " + r.stderr);
  return r.stdout.trim();
}

// Console errors and uncaught exceptions of a page; `expect` marks a step in
// which refusals (and the browser's note of their 4xx and 5xx answers) are
// the point.
export function watch(page, label) {
  const errors = [];
  let expected = false;
  page.on("console", (m) => { if (m.type() === "error" && !expected) errors.push(`${label}: ${m.text()}`); });
  page.on("pageerror", (e) => errors.push(`${label}: uncaught ${e.message}`));
  return {
    errors,
    async expect(fn) {
      expected = true;
      try { await fn(); } finally { await page.waitForTimeout(200); expected = false; }
    },
  };
}

// axe-core (through @axe-core/playwright) on the page as it stands: fails on
// any serious or critical violation, naming the rule and the elements.
export async function axeCheck(sourceDir, page, label) {
  const mod = projectRequire(sourceDir)("@axe-core/playwright");
  const AxeBuilder = mod.AxeBuilder || mod.default || mod;
  const result = await new AxeBuilder({ page }).analyze();
  const bad = result.violations.filter((v) => v.impact === "serious" || v.impact === "critical");
  if (bad.length)
    fail(`axe on ${label}:\n  ` + bad.map((v) => `${v.impact} ${v.id}: ${v.help} — ` +
         v.nodes.slice(0, 3).map((n) => n.target.join(" ")).join(", ")).join("\n  "));
  return result.violations.length;
}
