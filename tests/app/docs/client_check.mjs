// The served API document as a client developer uses it, against a real
// server on real PostgreSQL and Redis:
//  1. converted to OpenAPI 3 (swagger2openapi) and turned into TypeScript
//     types (openapi-typescript); client/usage.ts, which uses the types of
//     every operation, compiles with tsc --strict, and client/misspelt.ts,
//     which reads a misspelt member, does not;
//     The document also goes through swagger-typescript-api, whose types
//     must name every payload and contain no `any`;
//  2. the user, operator and admin flows and the errors they can provoke run
//     through Prism as a validating proxy (prism proxy <doc> <server>
//     --errors); any request or answer it flags fails the check. Requests
//     that break the document on purpose (a body of the wrong shape, no
//     credentials, a path id that is not a number) go through a second proxy
//     without --errors, which forwards them and reports what it finds in the
//     sl-violations header: there only violations of the request may appear.
//     (A body that is not JSON at all never passes Prism: it answers that
//     itself.)
//
// usage: node client_check.mjs <server binary> <sign-init-data binary> <source dir> <build dir>
// env:   TEST_DATABASE_URL, TEST_REDIS_URL
import { spawn, spawnSync } from "node:child_process";
import { copyFileSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { fail, freePort, projectRequire, psql, signInitData, startServer } from "../../support/browser.mjs";

const [serverBin, signBin, sourceDir, buildDir] = process.argv.slice(2).map((p) => resolve(p));
const here = dirname(fileURLToPath(import.meta.url));
const require = projectRequire(sourceDir);
const converter = require("swagger2openapi");
const bin = (pkg, file) => join(dirname(require.resolve(`${pkg}/package.json`)), file);

const children = [];
let failures = 0;
function check(ok, msg) {
  if (!ok) {
    failures++;
    console.error("FAIL: " + msg);
  }
}

async function waitFor(url, ms, what) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    try {
      await fetch(url);
      return;
    } catch {}
    await new Promise((r) => setTimeout(r, 100));
  }
  fail(what + " did not start");
}

function run(cmd, args, opts = {}) {
  return spawnSync(cmd, args, { encoding: "utf8", ...opts });
}

// ---------------------------------------------------------------- set-up

const server = await startServer({ serverBin, sourceDir, name: "client" });
const dbUrl = server.dbUrl;
const upstream = server.base;
const ADMIN = 1001, OPERATOR = 1002, USER = 2001, NO_ROW = 2999, NEW_OPERATOR = 3003;
psql(dbUrl, `INSERT INTO admins (telegram_id, role, name) VALUES (${ADMIN}, 'admin', 'Boss'), (${OPERATOR}, 'operator', 'Op');
             INSERT INTO users (telegram_id, username, first_name, stars_balance) VALUES (${ADMIN}, 'boss', 'Boss', 0),
               (${USER}, 'player', 'Player', 30), (${NEW_OPERATOR}, NULL, NULL, 0)`);

const work = join(buildDir, "client-check");
rmSync(work, { recursive: true, force: true });
mkdirSync(work, { recursive: true });

const cleanup = () => {
  for (const c of children) try { c.kill("SIGKILL"); } catch {}
};
process.on("exit", cleanup);

const sign = (id, authDate) => signInitData(signBin, server.botToken, { id, firstName: "Tester", authDate });

try {
  const served = await (await fetch(`${upstream}/swagger/doc.json`)).text();
  const docFile = join(work, "doc.json");
  writeFileSync(docFile, served);
  const doc = JSON.parse(served);

  // ---------------------------------------------------------------- TypeScript client

  let oas3;
  try {
    oas3 = (await converter.convertObj(structuredClone(doc), { patch: false, warnOnly: false })).openapi;
  } catch (err) {
    fail("swagger2openapi: " + err.message);
  }
  writeFileSync(join(work, "openapi3.json"), JSON.stringify(oas3, null, 2));
  const gen = run(process.execPath, [bin("openapi-typescript", "bin/cli.js"), join(work, "openapi3.json"),
                                     "-o", join(work, "api.ts")]);
  if (gen.status !== 0) fail("openapi-typescript: " + gen.stderr + gen.stdout);
  for (const f of ["usage.ts", "misspelt.ts"]) copyFileSync(join(here, "client", f), join(work, f));
  const tsc = (file) => run(process.execPath, [bin("typescript", "bin/tsc"), "--strict", "--noEmit", "--target", "es2022",
                                               "--module", "commonjs", join(work, file)], { cwd: work });
  const good = tsc("usage.ts");
  check(good.status === 0, "usage.ts does not compile against the generated client:\n" + good.stdout + good.stderr);
  const bad = tsc("misspelt.ts");
  const badLines = bad.stdout.split("\n").filter((l) => l.includes("error TS"));
  check(bad.status !== 0 && badLines.length > 0 && badLines.every((l) => l.includes("'titel'")),
        "misspelt.ts must fail to compile, and only for the misspelt member:\n" + bad.stdout + bad.stderr);

  // A second generator, from the Swagger 2.0 document itself: every payload
  // gets a type of its own, none of them `any` (an untyped envelope member
  // would make every operation's data `any`).
  {
    const { generateApi } = require("swagger-typescript-api");
    const out = await generateApi({ input: docFile, output: false, generateClient: false, silent: true });
    const types = out.files.map((f) => f.fileContent).join("\n");
    writeFileSync(join(work, "swagger-typescript-api.ts"), types);
    const untyped = types.split("\n").filter((l) => /\bany\b/.test(l) && !l.trim().startsWith("*") && !l.trim().startsWith("/*"));
    check(untyped.length === 0, "swagger-typescript-api types these members as any:\n" + untyped.join("\n"));
    for (const [path, item] of Object.entries(doc.paths))
      for (const [method, op] of Object.entries(item))
        for (const [status, r] of Object.entries(op.responses))
          if (status.startsWith("2") && r.schema?.$ref) {
            const def = doc.definitions[r.schema.$ref.replace("#/definitions/", "")];
            const typed = (def.allOf ?? [def]).some((p) => p.properties?.data?.$ref || p.properties?.data?.items?.$ref);
            const noData = def.description?.includes("no data") || r.schema.$ref.endsWith("envelope.Message");
            check(typed || noData, `${method.toUpperCase()} ${path} ${status}: data has no named schema`);
          }
  }

  // ---------------------------------------------------------------- Prism

  const strictPort = await freePort();
  const answersOnlyPort = await freePort();
  const prismCli = bin("@stoplight/prism-cli", "dist/index.js");
  const prismLog = [];
  for (const [p, extra] of [[strictPort, ["--errors"]], [answersOnlyPort, []]]) {
    const c = spawn(process.execPath, [prismCli, "proxy", docFile, upstream, "--port", String(p),
                                       "--host", "127.0.0.1", ...extra], { stdio: ["ignore", "pipe", "pipe"] });
    c.stdout.on("data", (b) => prismLog.push(String(b)));
    c.stderr.on("data", (b) => prismLog.push(String(b)));
    children.push(c);
  }
  const strict = `http://127.0.0.1:${strictPort}`;
  const answersOnly = `http://127.0.0.1:${answersOnlyPort}`;
  await waitFor(strict, 60000, "prism");
  await waitFor(answersOnly, 60000, "prism");

  const operationOf = new Map();  // "METHOD /path/{id}" -> operationId
  for (const [path, item] of Object.entries(doc.paths))
    for (const [method, op] of Object.entries(item)) operationOf.set(`${method.toUpperCase()} ${path}`, op.operationId);
  const templates = [...operationOf.keys()].map((k) => {
    const [m, p] = k.split(" ");
    return { key: k, method: m, re: new RegExp("^" + p.replace(/\{[a-z_]+\}/g, "[^/]+") + "$") };
  });
  const seen = new Map();  // operationId -> Set of statuses

  // One request through a proxy; `want` is the expected status and message.
  async function call(who, method, path, { body, raw, via = strict, tma = false, init, want, message, image = false } = {}) {
    const headers = {};
    if (who !== null) {
      const data = init ?? sign(who);
      if (tma) headers["Authorization"] = "tma " + data;
      else headers["X-Telegram-WebApp-Init-Data"] = data;
    }
    let payload;
    if (raw !== undefined) payload = raw;
    else if (body !== undefined) payload = JSON.stringify(body);
    if (payload !== undefined) headers["Content-Type"] = "application/json";
    const res = await fetch(via + path, { method, headers, body: payload });
    const text = await res.text();
    const where = `${method} ${path}`;
    const type = res.headers.get("content-type") ?? "";
    const violations = JSON.parse(res.headers.get("sl-violations") ?? "[]");
    check(!type.includes("problem+json"), `Prism flagged ${where}: ${text}`);
    const flagged = via === strict ? violations : violations.filter((v) => v.location?.[0] !== "request");
    check(flagged.length === 0, `Prism reported violations for ${where}: ${JSON.stringify(flagged)}`);
    let json = null;
    if (type.startsWith("application/json") || type.includes("problem+json"))
      try { json = JSON.parse(text); } catch { check(false, `${where}: not JSON: ${text}`); }
    else check(image, `${where}: answered ${type}, not JSON`);
    if (want !== undefined) check(res.status === want, `${where}: status ${res.status}, expected ${want}: ${text}`);
    if (message !== undefined && json)
      check(json.message === message, `${where}: message ${JSON.stringify(json.message)}, expected ${JSON.stringify(message)}`);
    const t = templates.find((t) => t.method === method && t.re.test(path.split("?")[0]));
    if (t && !type.includes("problem+json")) {
      const id = operationOf.get(t.key);
      if (!seen.has(id)) seen.set(id, new Set());
      seen.get(id).add(res.status);
    }
    return json ?? {};
  }

  // ---- operator: builds the game
  const quiz = {
    title: "Capitals", description: "Europe", reward_stars: 10, has_timer: true, timer_per_question: 30,
    can_repeat: false, is_active: true, created_by: OPERATOR,
  };
  const once = (await call(OPERATOR, "POST", "/api/admin/quizzes", { body: quiz, want: 201 })).data;
  const repeatable = (await call(OPERATOR, "POST", "/api/admin/quizzes", {
    body: { title: "Rivers", reward_stars: 4, has_timer: false, can_repeat: true, repeat_cooldown_hours: 24, is_active: true },
    want: 201, tma: true })).data;
  const question = {
    text: "Capital of France?", type: "single", order_index: 1,
    options: [{ id: 1, text: "Paris", is_correct: true }, { id: 2, text: "Rome", is_correct: false }],
  };
  const q1 = (await call(OPERATOR, "POST", `/api/admin/quizzes/${once.id}/questions`, { body: question, want: 201 })).data;
  await call(OPERATOR, "POST", `/api/admin/quizzes/${repeatable.id}/questions`, { body: question, want: 201 });
  await call(OPERATOR, "POST", `/api/admin/quizzes/${once.id}/questions`, {
    body: { ...question, text: "" }, want: 500, message: "question text cannot be empty" });
  // Questions that another component stored without options (NULL, or a JSON null).
  psql(dbUrl, `INSERT INTO questions (quiz_id, text, type, options, order_index) VALUES
               (${once.id}, 'Stored without options', 'single', NULL, 2), (${once.id}, 'Options null', 'single', 'null', 3)`);

  const reward = { title: "Sticker", description: "A sticker", price_stars: 5, delivery_type: "digital",
                   instructions: "Shown in the app", stock: 10, is_active: true };
  const sticker = (await call(OPERATOR, "POST", "/api/admin/rewards", { body: reward, want: 201 })).data;
  const yacht = (await call(OPERATOR, "POST", "/api/admin/rewards", {
    body: { title: "Yacht", price_stars: 1000000, delivery_type: "physical", stock: -1, is_active: true }, want: 201 })).data;
  const soldOut = (await call(OPERATOR, "POST", "/api/admin/rewards", {
    body: { title: "Sold out", price_stars: 1, delivery_type: "physical", stock: 0, is_active: true }, want: 201 })).data;
  await call(OPERATOR, "POST", "/api/admin/rewards", {
    body: { ...reward, title: "" }, want: 500, message: "reward title cannot be empty" });
  // Stored texts have bounds, counted in characters.
  await call(OPERATOR, "POST", "/api/admin/quizzes", { body: { ...quiz, title: "é".repeat(1001) }, want: 400,
    message: "title is longer than 1000 characters" });
  await call(OPERATOR, "POST", "/api/admin/rewards", { body: { ...reward, instructions: "i".repeat(10001) },
    want: 400, message: "instructions is longer than 10000 characters" });
  await call(OPERATOR, "POST", `/api/admin/quizzes/${once.id}/questions`, {
    body: { ...question, options: [...question.options, { id: 3, text: "x".repeat(1001), is_correct: false }] },
    want: 400, message: "options[2].text is longer than 1000 characters" });

  const codes = async (type, value, count = 1) =>
    (await call(OPERATOR, "POST", "/api/admin/qrcodes", { body: { type, value, count }, want: 201 })).data.tokens;
  const [rewardCode] = await codes("reward", "7");
  const [quizCode] = await codes("quiz", String(once.id));
  const [shopCode, shopCode2] = await codes("shop", "open_shop", 2);
  for (const [body, message] of [
    [{ type: "", value: "1", count: 1 }, "Type cannot be empty"],
    [{ type: "reward", value: "", count: 1 }, "Value cannot be empty"],
    [{ type: "reward", value: "1", count: 0 }, "Count must be between 1 and 100"],
    [{ type: "reward", value: "1", count: 101 }, "Count must be between 1 and 100"],
    [{ type: "coupon", value: "1", count: 1 }, "Invalid type. Must be 'reward', 'quiz', or 'shop'"],
    [{ type: "shop", value: "x".repeat(257), count: 1 }, "Value must be at most 256 bytes"],
    [{ type: "reward", value: "-5", count: 1 }, "Reward value must be a positive whole number of stars"],
    [{ type: "quiz", value: "first", count: 1 }, "Quiz value must be a quiz ID"],
    [{ type: "quiz", value: "999999", count: 1 }, "Quiz value names no existing quiz"],
  ]) await call(OPERATOR, "POST", "/api/admin/qrcodes", { body, want: 400, message });
  await call(OPERATOR, "GET", "/api/admin/analytics", { want: 200 });
  await call(OPERATOR, "GET", "/api/admin/quizzes", { want: 200 });
  await call(OPERATOR, "GET", "/api/admin/rewards", { want: 200 });
  await call(OPERATOR, "GET", `/api/admin/qrcodes/${rewardCode}/image`, { want: 200, image: true });
  await call(OPERATOR, "GET", `/api/admin/qrcodes/${rewardCode}/image?format=png`, { want: 200, image: true });
  await call(OPERATOR, "GET", `/api/admin/qrcodes/${"0".repeat(32)}/image`, { want: 404, message: "QR code not found" });
  const batches = (await call(OPERATOR, "GET", "/api/admin/qrcodes?limit=2", { want: 200 })).data;
  check(batches.length === 2 && batches[0].count === 2 && batches[0].tokens[1] === shopCode2 &&
        batches[0].issued_by === OPERATOR, "QR batches: " + JSON.stringify(batches));
  // Operators are refused what only admins may do.
  await call(OPERATOR, "PUT", `/api/admin/quizzes/${once.id}`, { body: quiz, want: 403,
    message: "Insufficient permissions. Required role: one of [admin]" });
  await call(OPERATOR, "POST", "/api/admin/users/grant-stars", { body: { user_id: USER, amount: 1 }, want: 403 });

  // ---- user: plays
  const initData = sign(USER);
  await call(null, "POST", "/api/auth/validate", { body: { initData }, want: 200, message: "Authentication successful" });
  await call(null, "POST", "/api/auth/validate", { body: { initData: "" }, want: 400, message: "Init data is required" });
  await call(null, "POST", "/api/auth/validate", { body: { initData: "a".repeat(8193) }, want: 400,
    message: "Init data is too long" });
  await call(null, "POST", "/api/auth/validate", { body: { initData: initData.replace(/hash=[0-9a-f]/, "hash=x") },
    want: 401, message: "hash verification failed" });
  await call(null, "POST", "/api/auth/validate", { body: { initData: "auth_date=1" }, want: 401,
    message: "missing hash in init data" });
  await call(USER, "GET", "/api/auth/me", { want: 200 });
  await call(USER, "GET", "/api/auth/me", { want: 200, tma: true });
  await call(USER, "GET", "/api/me", { want: 200 });
  await call(NO_ROW, "GET", "/api/me", { want: 404, message: "User not found" });
  const empty = await call(USER, "GET", "/api/user/transactions", { want: 200 });
  check(empty.data === null, "an empty history is answered with data null: " + JSON.stringify(empty));
  await call(USER, "GET", "/api/user/purchases", { want: 200 });
  const noAttempts = await call(USER, "GET", "/api/user/attempts", { want: 200 });
  check(Array.isArray(noAttempts.data) && noAttempts.data.length === 0, "no attempts yet is []: " + JSON.stringify(noAttempts));
  await call(USER, "GET", "/api/quizzes", { want: 200, tma: true });
  const full = (await call(USER, "GET", `/api/quizzes/${once.id}`, { want: 200 })).data;
  check(full?.questions?.length === 3 && full.questions[1].options === null && full.questions[2].options === null,
        "questions stored without options are answered with options null: " + JSON.stringify(full?.questions));
  await call(USER, "GET", "/api/quizzes/999999", { want: 404, message: "Quiz not found" });
  await call(USER, "GET", `/api/quizzes/${once.id}/can-repeat`, { want: 200 });
  const attempt = (await call(USER, "POST", `/api/quizzes/${once.id}/submit`, {
    body: { answers: [{ question_id: q1.id, option_ids: [1] }, { question_id: q1.id + 100, option_ids: null }] }, want: 200 })).data;
  check(attempt.answers?.[1]?.option_ids === null, "option_ids null stays null: " + JSON.stringify(attempt));
  await call(USER, "POST", `/api/quizzes/${once.id}/submit`, {
    body: { answers: [1, 2, 3, 4].map((n) => ({ question_id: n, option_ids: [] })) }, want: 400,
    message: "submission has more answers than the quiz has questions" });
  await call(USER, "POST", `/api/quizzes/${once.id}/submit`, { body: { answers: [{ question_id: q1.id, option_ids: [1, 2, 3] }] },
    want: 400, message: `answer to question ${q1.id} has more option ids than the question has options` });
  await call(USER, "POST", `/api/quizzes/${once.id}/submit`, { body: { answers: [] }, want: 500,
    message: "quiz has already been completed" });
  const bare = (await call(USER, "POST", `/api/quizzes/${repeatable.id}/submit`, { body: { answers: null }, want: 200 })).data;
  check(bare.answers === null, "a submission without answers is stored with answers null: " + JSON.stringify(bare));
  const wait = (await call(USER, "GET", `/api/quizzes/${repeatable.id}/can-repeat`, { want: 200 })).data;
  check(wait.can_repeat === false && typeof wait.next_available_at === "string", "cooldown: " + JSON.stringify(wait));
  await call(USER, "POST", `/api/quizzes/${repeatable.id}/submit`, { body: { answers: null }, want: 500,
    message: "quiz is on cooldown, please try again later" });
  await call(USER, "POST", "/api/quizzes/999999/submit", { body: { answers: null }, want: 500 });

  await call(USER, "GET", "/api/rewards", { want: 200 });
  const bought = (await call(USER, "POST", `/api/rewards/${sticker.id}/purchase`, { want: 200,
    message: "Reward purchased successfully" })).data;
  const boughtAgain = (await call(USER, "POST", `/api/rewards/${sticker.id}/purchase`, { want: 200 })).data;
  await call(USER, "POST", `/api/rewards/${yacht.id}/purchase`, { want: 500, message: "not enough stars" });
  await call(USER, "POST", `/api/rewards/${soldOut.id}/purchase`, { want: 500, message: "reward is out of stock" });
  await call(NO_ROW, "POST", `/api/rewards/${sticker.id}/purchase`, { want: 500 });
  await call(USER, "GET", "/api/user/purchases", { want: 200 });
  const history = await call(USER, "GET", "/api/user/transactions", { want: 200, tma: true });
  const attempts = await call(USER, "GET", "/api/user/attempts", { want: 200, tma: true });
  check(attempts.data?.length === 2 && attempts.data.every((a) => a.answers === null),
        "attempts: " + JSON.stringify(attempts));
  check(Array.isArray(history.data) && history.data.length === 3, "history: " + JSON.stringify(history));
  // Pages of the histories: the same entries, in the same order.
  const page = await call(USER, "GET", "/api/user/transactions?limit=2&offset=1", { want: 200 });
  check(JSON.stringify(page.data) === JSON.stringify(history.data.slice(1, 3)), "history page: " + JSON.stringify(page));
  const purchasePage = await call(USER, "GET", "/api/user/purchases?limit=1&offset=0", { want: 200 });
  check(purchasePage.data?.length === 1, "purchases page: " + JSON.stringify(purchasePage));
  const pastTheEnd = await call(USER, "GET", "/api/user/transactions?offset=50", { want: 200 });
  check(pastTheEnd.data === null, "a page past the end is data null: " + JSON.stringify(pastTheEnd));

  const redeemed = (await call(USER, "POST", "/api/qr/validate", { body: { payload: rewardCode }, want: 200 })).data;
  check(redeemed.type === "REWARD", "reward code: " + JSON.stringify(redeemed));
  await call(USER, "POST", "/api/qr/validate", { body: { payload: rewardCode }, want: 400,
    message: "token has already been used" });
  const opened = (await call(USER, "POST", "/api/qr/validate", { body: { payload: quizCode }, want: 200 })).data;
  check(opened.type === "OPEN_QUIZ" && opened.data?.id === once.id, "quiz code: " + JSON.stringify(opened));
  await call(USER, "POST", "/api/qr/validate", { body: { payload: shopCode }, want: 200, tma: true });
  await call(USER, "POST", "/api/qr/validate", { body: { payload: "0".repeat(32) }, want: 400,
    message: "invalid or expired token" });
  await call(USER, "POST", "/api/qr/validate", { body: { payload: "" }, want: 400, message: "Payload cannot be empty" });
  const ledger = (await call(USER, "GET", "/api/stars/ledger", { want: 200 })).data;
  const me = (await call(USER, "GET", "/api/me", { want: 200 })).data;
  check(ledger.length > 0 && ledger[0].balance_after === me.stars_balance && ledger[0].kind === "qr_reward" &&
        ledger.reduce((sum, e) => sum + e.amount, 0) === me.stars_balance, "ledger: " + JSON.stringify(ledger));
  await call(USER, "GET", "/api/stars/ledger?limit=1&offset=1", { want: 200, tma: true });
  await call(USER, "GET", "/api/admin/users/1/ledger", { want: 403 });
  await call(OPERATOR, "GET", `/api/admin/users/${USER}/ledger?limit=3`, { want: 200 });
  await call(OPERATOR, "GET", "/api/admin/users/999999/ledger", { want: 404, message: "User not found" });
  await call(USER, "GET", "/api/me/role", { want: 200 });
  await call(USER, "GET", "/api/admin/analytics", { want: 403,
    message: "Insufficient permissions. Required role: one of [admin operator]" });

  // ---- admin: manages
  await call(ADMIN, "PUT", `/api/admin/quizzes/${once.id}`, { body: { ...quiz, title: "Capitals II" }, want: 200 });
  await call(ADMIN, "PUT", "/api/admin/quizzes/999999", { body: quiz, want: 500, message: "quiz not found" });
  await call(ADMIN, "PUT", `/api/admin/rewards/${sticker.id}`, { body: { ...reward, stock: 3 }, want: 200 });
  await call(ADMIN, "PUT", "/api/admin/rewards/999999", { body: reward, want: 500, message: "reward not found" });
  await call(ADMIN, "PUT", `/api/admin/rewards/${sticker.id}`, { body: { ...reward, price_stars: -100 }, want: 500,
    message: "reward price must be positive" });
  await call(ADMIN, "GET", "/api/me/role", { want: 200, tma: true });
  await call(ADMIN, "PUT", `/api/admin/questions/${q1.id}`, { body: { ...question, text: "Capital of Italy?" }, want: 200 });
  await call(ADMIN, "PUT", `/api/admin/questions/${q1.id}`, { body: { ...question, text: "" }, want: 400,
    message: "question text cannot be empty" });
  await call(ADMIN, "PUT", "/api/admin/questions/999999", { body: question, want: 404, message: "Question not found" });
  const lastQuestion = full?.questions?.[2]?.id;
  await call(ADMIN, "DELETE", `/api/admin/questions/${lastQuestion}`, { want: 200 });
  await call(ADMIN, "DELETE", `/api/admin/questions/${lastQuestion}`, { want: 404, message: "Question not found" });
  await call(ADMIN, "GET", "/api/admin/operators", { want: 200 });
  await call(OPERATOR, "GET", "/api/admin/purchases?status=pending&limit=10&offset=0", { want: 200 });
  await call(OPERATOR, "GET", "/api/admin/purchases", { want: 200 });
  await call(OPERATOR, "POST", `/api/admin/purchases/${bought?.id}/deliver`, { want: 200 });
  await call(OPERATOR, "POST", `/api/admin/purchases/${bought?.id}/deliver`, { want: 400, message: "purchase is not pending" });
  await call(OPERATOR, "POST", "/api/admin/purchases/999999/deliver", { want: 404, message: "Purchase not found" });
  await call(OPERATOR, "POST", `/api/admin/purchases/${boughtAgain?.id}/cancel`, { want: 403 });
  await call(ADMIN, "POST", `/api/admin/purchases/${boughtAgain?.id}/cancel`, { want: 200 });
  await call(ADMIN, "POST", `/api/admin/purchases/${boughtAgain?.id}/cancel`, { want: 400, message: "purchase is not pending" });
  await call(ADMIN, "POST", "/api/admin/users/grant-stars", { body: { user_id: USER, amount: 25 }, want: 200,
    message: "Stars granted successfully" });
  await call(ADMIN, "POST", "/api/admin/users/grant-stars", { body: { user_id: USER, amount: 0 }, want: 500,
    message: "amount cannot be zero" });
  await call(ADMIN, "POST", "/api/admin/users/grant-stars", { body: { user_id: 424242, amount: 5 }, want: 500,
    message: "user not found" });
  await call(ADMIN, "POST", "/api/admin/operators", { body: { telegram_id: NEW_OPERATOR, name: "New" }, want: 201 });
  await call(ADMIN, "POST", "/api/admin/operators", { body: { telegram_id: NEW_OPERATOR, name: "New" }, want: 500,
    message: "user is already an admin or operator" });
  await call(ADMIN, "POST", "/api/admin/operators", { body: { telegram_id: 0, name: "Zero" }, want: 400,
    message: "Telegram ID cannot be empty" });
  await call(ADMIN, "POST", "/api/admin/operators", { body: { telegram_id: 5, name: "" }, want: 400,
    message: "Name cannot be empty" });
  await call(NEW_OPERATOR, "GET", "/api/admin/analytics", { want: 200 });
  await call(ADMIN, "DELETE", `/api/admin/operators/${NEW_OPERATOR}`, { want: 200, tma: true });
  await call(ADMIN, "DELETE", `/api/admin/operators/${NEW_OPERATOR}`, { want: 500, message: "operator not found" });
  await call(ADMIN, "DELETE", `/api/admin/rewards/${soldOut.id}`, { want: 200 });
  await call(ADMIN, "DELETE", `/api/admin/rewards/${soldOut.id}`, { want: 500 });
  await call(ADMIN, "DELETE", `/api/admin/quizzes/${repeatable.id}`, { want: 200 });
  await call(ADMIN, "DELETE", `/api/admin/quizzes/${repeatable.id}`, { want: 500, message: "quiz not found" });
  await call(USER, "POST", "/api/qr/validate", { body: { payload: shopCode2 }, want: 200 });
  await call(ADMIN, "GET", "/api/admin/analytics", { want: 200 });

  // ---- refused init data, through either form
  const expired = sign(USER, Math.floor(Date.now() / 1000) - 3600);
  const forged = initData.replace(/hash=[0-9a-f]/, "hash=x");
  for (const tma of [false, true]) {
    await call(USER, "GET", "/api/me", { init: expired, tma, want: 401, message: "Auth data expired" });
    await call(USER, "GET", "/api/quizzes", { init: forged, tma, want: 401,
      message: "Invalid Telegram init data: hash verification failed" });
    await call(ADMIN, "GET", "/api/admin/analytics", { init: expired, tma, want: 401, message: "Auth data expired" });
  }

  // ---- requests that break the document on purpose: only the answers are checked
  const loose = { via: answersOnly };
  await call(null, "GET", "/api/quizzes", { ...loose, want: 401, message: "Missing Telegram init data" });
  await call(null, "POST", "/api/admin/qrcodes", { ...loose, body: { type: "shop", value: "x", count: 1 }, want: 401 });
  await call(null, "POST", "/api/auth/validate", { ...loose, raw: "{\"initData\":5}", want: 400, message: "Cannot parse JSON" });
  await call(USER, "GET", "/api/quizzes/abc", { ...loose, want: 400, message: "Invalid quiz ID" });
  await call(USER, "GET", "/api/quizzes/abc/can-repeat", { ...loose, want: 400, message: "Invalid quiz ID" });
  await call(USER, "POST", "/api/quizzes/abc/submit", { ...loose, body: { answers: null }, want: 400, message: "Invalid quiz ID" });
  await call(USER, "POST", `/api/quizzes/${once.id}/submit`, { ...loose, raw: "{\"answers\":5}", want: 400,
    message: "Cannot parse submission JSON" });
  await call(USER, "POST", "/api/rewards/abc/purchase", { ...loose, want: 400, message: "Invalid reward ID" });
  await call(OPERATOR, "GET", "/api/admin/users/abc/ledger", { ...loose, want: 400, message: "Invalid user ID" });
  await call(OPERATOR, "GET", "/api/admin/qrcodes?limit=0", { ...loose, want: 400, message: "Limit must be between 1 and 500" });
  await call(USER, "GET", "/api/stars/ledger?offset=-1", { ...loose, want: 400, message: "Offset must be a whole number of 0 or more" });
  for (const path of ["/api/user/purchases", "/api/user/transactions"]) {
    await call(USER, "GET", path + "?limit=0", { ...loose, want: 400, message: "Limit must be between 1 and 1000" });
    await call(USER, "GET", path + "?limit=1001", { ...loose, want: 400, message: "Limit must be between 1 and 1000" });
    await call(USER, "GET", path + "?offset=-1", { ...loose, want: 400,
      message: "Offset must be a whole number of 0 or more" });
  }
  await call(USER, "POST", "/api/qr/validate", { ...loose, raw: "[]", want: 400, message: "Cannot parse JSON" });
  for (const [method, path] of [["POST", "/api/admin/quizzes"], ["PUT", `/api/admin/quizzes/${once.id}`],
                                ["POST", `/api/admin/quizzes/${once.id}/questions`], ["POST", "/api/admin/rewards"],
                                ["PUT", `/api/admin/rewards/${sticker.id}`], ["POST", "/api/admin/users/grant-stars"],
                                ["POST", "/api/admin/qrcodes"], ["POST", "/api/admin/operators"],
                                ["PUT", `/api/admin/questions/${q1.id}`]])
    await call(ADMIN, method, path, { ...loose, raw: "{\"title\":5,\"text\":5,\"count\":\"x\",\"amount\":\"x\",\"telegram_id\":\"x\"}",
                                      want: 400, message: "Cannot parse JSON" });
  for (const [method, path, message] of [["PUT", "/api/admin/quizzes/x", "Invalid quiz ID"],
                                         ["DELETE", "/api/admin/quizzes/x", "Invalid quiz ID"],
                                         ["POST", "/api/admin/quizzes/x/questions", "Invalid quiz ID"],
                                         ["PUT", "/api/admin/rewards/x", "Invalid reward ID"],
                                         ["DELETE", "/api/admin/rewards/x", "Invalid reward ID"],
                                         ["DELETE", "/api/admin/operators/x", "Invalid Telegram ID"],
                                         ["PUT", "/api/admin/questions/x", "Invalid question ID"],
                                         ["DELETE", "/api/admin/questions/x", "Invalid question ID"],
                                         ["POST", "/api/admin/purchases/x/deliver", "Invalid purchase ID"],
                                         ["POST", "/api/admin/purchases/x/cancel", "Invalid purchase ID"]])
    await call(ADMIN, method, path, { ...loose, body: {}, want: 400, message });

  await call(OPERATOR, "GET", "/api/admin/purchases?status=lost", { ...loose, want: 400,
    message: "Invalid status. Must be 'pending', 'delivered', or 'cancelled'" });
  await call(OPERATOR, "GET", "/api/admin/purchases?limit=0", { ...loose, want: 400, message: "Limit must be between 1 and 500" });
  await call(OPERATOR, "GET", "/api/admin/purchases?offset=-1", { ...loose, want: 400,
    message: "Offset must be a whole number of 0 or more" });
  await call(OPERATOR, "GET", `/api/admin/qrcodes/${quizCode}/image?format=gif`, { ...loose, want: 400,
    message: "Invalid format. Must be 'svg' or 'png'" });

  // Every operation answered at least once with success, through the strict proxy.
  for (const id of operationOf.values()) {
    const statuses = seen.get(id) ?? new Set();
    check([...statuses].some((s) => s >= 200 && s < 300), `operation ${id} was never answered with success`);
  }
  const exercised = [...seen.values()].reduce((n, s) => n + s.size, 0);
  if (failures > 0) {
    console.error(prismLog.join("").split("\n").filter((l) => /error|violation/i.test(l)).slice(0, 40).join("\n"));
    fail(`${failures} check(s) failed`);
  }
  console.log(`client check passed: OpenAPI 3 conversion, TypeScript client for ${operationOf.size} operations ` +
              `compiled --strict (a misspelt member refused); ${exercised} operation/status pairs through Prism, none flagged`);
} finally {
  cleanup();
  server.stop();
}
