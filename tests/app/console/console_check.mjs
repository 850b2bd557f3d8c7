// The staff console in headless Chromium against the real server: sign-in by
// pasted init data (refused, expired, not staff, then an admin); a quiz with
// two questions made in the editor and taken by a player through the API; the
// dashboard counting the attempt; the quiz's questions fixed afterwards (one
// changed, one added and removed) and another quiz deleted; rewards created,
// restocked, edited and deleted; a batch of three reward codes whose printed
// sheet decodes (zbarimg) to exactly the issued tokens, one of them redeemed
// through the API; purchases made through the API appearing in the queue,
// one delivered and one cancelled with its refund; operator management; an
// operator who is offered no operator management nor admin actions; a
// refusal mid-session bringing the sign-in back; the page opened as Telegram
// opens a Mini App. No console error may be logged on any view. Screenshots
// of every view are saved in the build folder (console-*.png).
//
// usage: node console_check.mjs <server binary> <sign-init-data binary> <source dir> <build dir>
// env:   TEST_DATABASE_URL, TEST_REDIS_URL
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fail, projectRequire, launchChromium, startServer, signInitData, psql, watch, axeCheck } from "../../support/browser.mjs";

const [serverBin, signBin, sourceDir, buildDir] = process.argv.slice(2).map((p) => resolve(p));
const { chromium } = projectRequire(sourceDir)("playwright-core");

const ADMIN = { id: 7001, firstName: "Ada", lastName: "Admin", username: "ada" };
const OPERATOR = { id: 7002, firstName: "Otto", username: "otto" };
const PLAYER = { id: 7101, firstName: "Pia", lastName: "Player", username: "pia" };
const STRANGER = { id: 7999, firstName: "Sam" };

const server = await startServer({ serverBin, sourceDir, name: "console" });
const { base, dbUrl, botToken } = server;
psql(dbUrl, `INSERT INTO admins (telegram_id, role, name) VALUES (${ADMIN.id}, 'admin', 'Ada'), (${OPERATOR.id}, 'operator', 'Otto');
             INSERT INTO users (telegram_id, username, first_name, last_name, stars_balance)
             VALUES (${PLAYER.id}, 'pia', 'Pia', 'Player', 0)`);

const sign = (who, authDate) => signInitData(signBin, botToken, { ...who, authDate });

// The API as a Mini App user calls it.
async function apiAs(who, method, path, body) {
  const headers = { "X-Telegram-WebApp-Init-Data": sign(who) };
  if (body !== undefined) headers["Content-Type"] = "application/json";
  const res = await fetch(base + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const env = await res.json();
  if (!res.ok || !env.success) fail(`${method} ${path} answered ${res.status}: ${env.message}`);
  return env.data;
}

const check = (cond, msg) => { if (!cond) fail(msg); };
const shots = [];
async function shot(page, name, opts = {}) {
  const path = join(buildDir, `console-${name}.png`);
  await page.screenshot({ path, fullPage: true, ...opts });
  shots.push(path);
  await axeCheck(sourceDir, page, "console " + name);
}

// The texts of the form's checks shown now, as "error: …" and "warn: …".
const problems = (page) => page.locator(".problem").evaluateAll((els) =>
  els.map((e) => (e.classList.contains("error") ? "error: " : "warn: ") + e.textContent));
async function expectProblems(page, want, what) {
  await page.locator(".problem").first().waitFor();
  const got = (await problems(page)).sort();
  check(JSON.stringify(got) === JSON.stringify([...want].sort()), `${what}: the form showed ${JSON.stringify(got)}`);
}

// What the console keeps of pasted init data (this tab's sessionStorage only).
const savedInitData = () => sessionStorage.getItem("tq-console-init-data");

async function signIn(page, initData) {
  await page.locator("textarea[name=init-data]").fill(initData);
  await page.getByRole("button", { name: "Sign in" }).click();
}

async function openView(page, id) {
  await page.locator(`nav a[data-view=${id}]`).click();
  await page.locator(`#view-${id}`).waitFor();
  await page.locator(`#view-${id} >> text=Loading…`).waitFor({ state: "detached" });
}

async function notice(page, text) {
  await page.locator(".notice.ok", { hasText: text }).first().waitFor({ timeout: 10000 });
}

let browser;
try {
  browser = await launchChromium(chromium);

  // ---- admin, desktop ---------------------------------------------------
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 }, deviceScaleFactor: 1, acceptDownloads: true });
  const page = await ctx.newPage();
  const adminLog = watch(page, "admin");
  const res = await page.goto(`${base}/console/`);
  const csp = res.headers()["content-security-policy"] || "";
  check(csp.includes("default-src 'self'") && !csp.includes("unsafe-inline"), "console answered without a strict CSP: " + csp);
  await page.locator("textarea[name=init-data]").waitFor();
  await shot(page, "signin");

  // Refused, expired and non-staff init data each bring the sign-in back with the server's message.
  await adminLog.expect(async () => {
    await signIn(page, sign(ADMIN).replace(/hash=[0-9a-f]+/, "hash=" + "0".repeat(64)));
    await page.locator("#signin-message", { hasText: "Invalid Telegram init data: hash verification failed" }).waitFor();
    await signIn(page, sign(ADMIN, Math.floor(Date.now() / 1000) - 3600));
    await page.locator("#signin-message", { hasText: "Auth data expired" }).waitFor();
  });
  await signIn(page, sign(STRANGER));
  await page.locator("#signin-message", { hasText: "not on the staff" }).waitFor();
  check(await page.evaluate(savedInitData) === null, "refused init data was kept in sessionStorage");

  await signIn(page, sign(ADMIN));
  await page.locator("#who").waitFor();
  const who = await page.locator("#who").textContent();
  check(who.includes("Ada Admin") && who.includes("@ada") && who.includes("7001"), "signed-in caller not shown: " + who);
  check((await page.locator("#role").textContent()) === "admin", "role not shown as admin");
  const views = await page.locator("nav a").evaluateAll((as) => as.map((a) => a.dataset.view));
  check(views.join() === "dashboard,quizzes,rewards,qr,purchases,operators", "admin views: " + views);
  check(await page.evaluate(savedInitData) !== null, "init data not kept in sessionStorage");
  await page.locator("[data-figure=total_attempts]").waitFor();
  check(await page.locator("[data-figure=total_attempts]").textContent() === "0", "a fresh game has attempts");

  // ---- a quiz with two questions, made in the editor ---------------------
  await openView(page, "quizzes");
  await page.getByRole("button", { name: "New quiz" }).click();
  await page.getByLabel("Title").fill("Console quiz");
  await page.getByLabel("Reward stars").fill("20");
  await page.getByLabel("Description").fill("Made in the staff console");
  await page.getByRole("button", { name: "Add question" }).click();
  await page.getByRole("button", { name: "Add question" }).click();
  const q1 = page.locator("fieldset[data-question='1']");
  const q2 = page.locator("fieldset[data-question='2']");
  await q1.getByLabel("Question text").fill("Which is a primary colour?");
  await q1.getByLabel("Option 1", { exact: true }).fill("Red");
  await q1.getByLabel("Option 2", { exact: true }).fill("Green-ish");
  await q1.getByRole("button", { name: "Add option" }).click();
  await q1.getByLabel("Option 3", { exact: true }).fill("Blue");
  await q2.getByLabel("Question text").fill("Which are even?");
  await q2.getByLabel("Answers").selectOption("multiple");
  await q2.getByLabel("Option 1", { exact: true }).fill("2");
  await q2.getByLabel("Option 2", { exact: true }).fill("4");
  await q2.getByRole("button", { name: "Add option" }).click();
  await q2.getByLabel("Option 3", { exact: true }).fill("5");
  await q2.getByLabel("Option 1 is correct").uncheck();
  await q2.getByLabel("Option 1 is correct").check();
  await q2.getByLabel("Option 2 is correct").check();
  // One correct option on a single-choice question: ticking the third clears the first.
  await q1.getByLabel("Option 3 is correct").check();
  check(!(await q1.getByLabel("Option 1 is correct").isChecked()), "single choice kept two correct options");
  await q1.getByLabel("Option 1 is correct").check();
  await shot(page, "quiz-editor");
  await page.getByRole("button", { name: "Create quiz" }).click();
  await notice(page, 'Quiz "Console quiz" created with 2 questions');
  const quizItem = page.locator("li[data-quiz]", { hasText: "Console quiz" });
  await quizItem.waitFor();
  const quizId = Number(await quizItem.getAttribute("data-quiz"));
  await shot(page, "quizzes");

  // The stored quiz is what the editor showed.
  const stored = await apiAs(PLAYER, "GET", `/api/quizzes/${quizId}`);
  check(stored.questions?.length === 2, "the quiz has " + stored.questions?.length + " questions");
  const [s1, s2] = stored.questions;
  check(s1.type === "single" && s1.options.map((o) => `${o.text}:${o.is_correct}`).join() === "Red:true,Green-ish:false,Blue:false",
        "first question stored as " + JSON.stringify(s1));
  check(s2.type === "multiple" && s2.options.filter((o) => o.is_correct).map((o) => o.text).join() === "2,4",
        "second question stored as " + JSON.stringify(s2));
  check(stored.created_by === ADMIN.id, "created_by is not the signed-in admin");

  // Reopen it: the editor loads the questions; deactivate and activate from the list.
  await quizItem.getByRole("button", { name: "Edit" }).click();
  await page.locator("fieldset[data-question='2']").waitFor();
  check(await page.locator("fieldset[data-question='2'] [name=question-text]").inputValue() === "Which are even?", "editor lost question 2");
  await page.getByRole("button", { name: "Back to quizzes" }).click();
  await quizItem.getByRole("button", { name: "Deactivate" }).click();
  await quizItem.locator(".badge", { hasText: "inactive" }).waitFor();
  await quizItem.getByRole("button", { name: "Activate" }).click();
  await quizItem.locator(".badge", { hasText: /^active$/ }).waitFor();

  // ---- a player takes it through the API; the dashboard shows the attempt
  const attempt = await apiAs(PLAYER, "POST", `/api/quizzes/${quizId}/submit`, {
    answers: [{ question_id: s1.id, option_ids: [s1.options[0].id] },
              { question_id: s2.id, option_ids: s2.options.filter((o) => o.is_correct).map((o) => o.id) }],
  });
  check(attempt.score === 2 && attempt.stars_earned === 20, "attempt scored " + JSON.stringify(attempt));
  await openView(page, "dashboard");
  await page.locator("[data-figure=total_attempts]", { hasText: "1" }).waitFor();
  check(await page.locator("[data-figure=stars_distributed]").textContent() === "20", "stars distributed not 20");
  check(await page.locator("svg.chart [data-bar=total_attempts]").count() === 1, "no chart");
  await shot(page, "dashboard");

  // ---- fixing the quiz after the attempt: a question changed, one added and removed
  await openView(page, "quizzes");
  await quizItem.getByRole("button", { name: "Edit" }).click();
  const e2 = page.locator("fieldset[data-question='2']");
  await e2.waitFor();
  await e2.getByLabel("Question text").fill("Which numbers are even?");
  await e2.getByRole("button", { name: "Save question" }).click();
  await notice(page, "Question updated successfully");
  await page.getByRole("button", { name: "Add question" }).click();
  const e3 = page.locator("fieldset[data-question='3']");
  await e3.getByLabel("Question text").fill("A spare question");
  await e3.getByLabel("Option 1", { exact: true }).fill("yes");
  await e3.getByLabel("Option 2", { exact: true }).fill("no");
  await e3.getByRole("button", { name: "Save question" }).click();
  await notice(page, "Question created successfully");
  await e3.locator("legend", { hasText: "#" }).waitFor();
  await e3.getByRole("button", { name: "Delete question" }).click();
  await e3.getByRole("button", { name: "Delete this question" }).click();
  await notice(page, "Question deleted successfully");
  await e3.waitFor({ state: "detached" });
  const fixed = await apiAs(PLAYER, "GET", `/api/quizzes/${quizId}`);
  check(fixed.questions.length === 2 && fixed.questions[1].text === "Which numbers are even?" &&
        fixed.questions[1].options.filter((o) => o.is_correct).length === 2, "question fixes stored as " + JSON.stringify(fixed.questions));
  await page.getByRole("button", { name: "Back to quizzes" }).click();

  // A quiz deleted from the list.
  await page.getByRole("button", { name: "New quiz" }).click();
  await page.getByLabel("Title").fill("Throwaway quiz");
  // A question the server would refuse stops the creation before anything is stored.
  await page.getByRole("button", { name: "Add question" }).click();
  const bad = page.locator("fieldset[data-question='1']");
  await bad.getByLabel("Question text").fill("Nothing is right");
  await bad.getByLabel("Option 1", { exact: true }).fill("a");
  await bad.getByLabel("Option 2", { exact: true }).fill("b");
  await bad.getByLabel("Option 1 is correct").uncheck();
  await page.getByRole("button", { name: "Create quiz" }).click();
  await page.locator(".notice.error", { hasText: "Question 1: no option is marked correct" }).waitFor();
  check((await apiAs(ADMIN, "GET", "/api/admin/quizzes")).length === 1, "a refused quiz was stored");
  await bad.getByRole("button", { name: "Discard" }).click();
  await page.getByRole("button", { name: "Create quiz" }).click();
  await notice(page, 'Quiz "Throwaway quiz" created with 0 questions');
  const throwaway = page.locator("li[data-quiz]", { hasText: "Throwaway quiz" });
  await throwaway.getByRole("button", { name: "Delete" }).click();
  await throwaway.getByRole("button", { name: "Delete quiz" }).click();
  await notice(page, "Quiz deleted successfully");
  await throwaway.waitFor({ state: "detached" });

  // What staff type is checked before sending: refused values with their
  // reasons, unusual ones pointed out; nothing reaches the server.
  const quizzesBefore = (await apiAs(ADMIN, "GET", "/api/admin/quizzes")).length;
  await page.getByRole("button", { name: "New quiz" }).click();
  await page.getByLabel("Reward stars").fill("-100");
  await page.getByLabel("Timer").check();
  await page.getByLabel("Seconds per question").fill("-5");
  await page.getByLabel("Can be repeated").check();
  await page.getByLabel("Cooldown in hours").fill("-1");
  await page.getByRole("button", { name: "Create quiz" }).click();
  await expectProblems(page, ["error: A quiz needs a title.", "error: The reward cannot be negative.",
                              "error: The time limit cannot be negative.", "error: The cooldown cannot be negative."],
                       "a quiz with refused values");
  await shot(page, "quiz-checks");
  await page.getByLabel("Title").fill("Checked quiz");
  await page.getByLabel("Reward stars").fill("0");
  await page.getByLabel("Seconds per question").fill("20");
  await page.getByLabel("Cooldown in hours").fill("2");
  await expectProblems(page, ["warn: A reward of 0: players earn no stars for this quiz."], "a quiz with a reward of 0");
  check((await apiAs(ADMIN, "GET", "/api/admin/quizzes")).length === quizzesBefore, "a refused quiz reached the server");
  await page.getByRole("button", { name: "Back to quizzes" }).click();

  // ---- a reward ----------------------------------------------------------
  await openView(page, "rewards");
  await page.getByRole("button", { name: "New reward" }).click();
  await page.getByLabel("Title").fill("Console mug");
  await page.getByLabel("Price in stars").fill("30");
  await page.getByLabel("Stock", { exact: true }).fill("5");
  await page.getByRole("button", { name: "Create reward" }).click();
  await notice(page, "Reward created successfully");
  const rewardItem = page.locator("li[data-reward]", { hasText: "Console mug" });
  await rewardItem.locator(".badge", { hasText: "5 left" }).waitFor();
  const rewardId = Number(await rewardItem.getAttribute("data-reward"));
  await rewardItem.getByLabel("Stock of Console mug").fill("4");
  await rewardItem.getByRole("button", { name: "Set stock" }).click();
  await rewardItem.locator(".badge", { hasText: "4 left" }).waitFor();
  await shot(page, "rewards");
  const rewardsBefore = (await apiAs(ADMIN, "GET", "/api/admin/rewards")).length;
  await page.getByRole("button", { name: "New reward" }).click();
  await page.getByLabel("Title").fill("  ");
  await page.getByLabel("Price in stars").fill("0");
  await page.getByLabel("Stock", { exact: true }).fill("-2");
  await page.getByRole("button", { name: "Create reward" }).click();
  await expectProblems(page, ["error: A reward needs a title.", "error: The price must be at least 1 star.",
                              "error: The stock cannot be below −1 (−1 is unlimited)."], "a reward with refused values");
  await page.getByLabel("Title").fill("Checked reward");
  await page.getByLabel("Price in stars").fill("1");
  await page.getByLabel("Stock", { exact: true }).fill("0");
  await expectProblems(page, ["warn: A stock of 0: the reward shows as sold out and cannot be bought."], "a reward with stock 0");
  check((await apiAs(ADMIN, "GET", "/api/admin/rewards")).length === rewardsBefore, "a refused reward reached the server");
  await page.getByRole("button", { name: "Back to rewards" }).click();
  // The stock of a listed reward: below -1 refused where it is typed.
  await rewardItem.getByLabel("Stock of Console mug").fill("-3");
  await rewardItem.getByRole("button", { name: "Set stock" }).click();
  await rewardItem.locator(".problem.error", { hasText: "cannot be below −1" }).waitFor();
  check((await apiAs(ADMIN, "GET", "/api/admin/rewards")).find((r) => r.id === rewardId).stock === 4, "a refused stock was stored");
  await rewardItem.getByLabel("Stock of Console mug").fill("4");
  await page.getByRole("button", { name: "New reward" }).click();
  await page.getByLabel("Title").fill("Spare sticker");
  await page.getByLabel("Price in stars").fill("5");
  await page.getByLabel("Unlimited stock").check();
  await page.getByRole("button", { name: "Create reward" }).click();
  const spare = page.locator("li[data-reward]", { hasText: "Spare sticker" });
  await spare.locator(".badge", { hasText: "unlimited" }).waitFor();
  await spare.getByRole("button", { name: "Edit" }).click();
  await page.getByLabel("Title").fill("Spare sticker pack");
  await page.getByLabel("Delivery").selectOption("digital");
  await page.getByRole("button", { name: "Save reward" }).click();
  await notice(page, "Reward updated successfully");
  const renamed = page.locator("li[data-reward]", { hasText: "Spare sticker pack" });
  check((await renamed.textContent()).includes("digital"), "reward edit not shown");
  await renamed.getByRole("button", { name: "Delete" }).click();
  await renamed.getByRole("button", { name: "Delete reward" }).click();
  await notice(page, "Reward deleted successfully");
  await renamed.waitFor({ state: "detached" });

  // ---- a batch of three reward codes and its sheet -----------------------
  await openView(page, "qr");
  await page.getByLabel("Type").selectOption("reward");
  await page.getByLabel("Stars credited").fill("25");
  await page.getByLabel("Number of codes").fill("3");
  const issued = page.waitForResponse((r) => r.url().endsWith("/api/admin/qrcodes") && r.request().method() === "POST");
  await page.getByRole("button", { name: "Issue codes" }).click();
  const tokens = (await (await issued).json()).data.tokens;
  check(tokens.length === 3, "issued " + tokens.length + " tokens");
  await notice(page, "3 unique QR codes generated successfully");
  const images = page.locator("#qr-sheet img");
  await page.waitForFunction(() => {
    const imgs = [...document.querySelectorAll("#qr-sheet img")];
    return imgs.length === 3 && imgs.every((i) => i.complete && i.naturalWidth > 0);
  }, null, { timeout: 15000 });
  check(await images.count() === 3, "the sheet shows " + (await images.count()) + " codes");
  const captions = await page.locator("#qr-sheet figcaption").allTextContents();
  for (const [i, t] of tokens.entries())
    check(captions[i].includes("Stars reward") && captions[i].includes("25 stars") && captions[i].includes(t.slice(0, 8)),
          "caption " + i + ": " + captions[i]);
  await shot(page, "qr-sheet");

  // What the sheet shows decodes to exactly the issued tokens.
  const tmp = mkdtempSync(join(tmpdir(), "console-qr-"));
  const sheetPng = join(tmp, "sheet.png");
  await page.locator("#qr-sheet").screenshot({ path: sheetPng });
  const zbar = spawnSync("zbarimg", ["--raw", "-q", "-Sdisable", "-Sqrcode.enable", sheetPng], { encoding: "utf8" });
  if (zbar.error) fail("zbarimg: " + zbar.error.message + " (install zbar-tools)");
  const decoded = zbar.stdout.split("\n").map((l) => l.trim()).filter(Boolean).sort();
  check(JSON.stringify(decoded) === JSON.stringify([...tokens].sort()),
        `the sheet decodes to ${JSON.stringify(decoded)}, issued ${JSON.stringify(tokens)}`);

  // The print layout (A4) and the downloaded sheet.
  await page.emulateMedia({ media: "print" });
  await shot(page, "qr-sheet-print");
  await page.pdf({ path: join(buildDir, "console-qr-sheet.pdf"), format: "A4", printBackground: true });
  check(!(await page.locator("nav.tabs").isVisible()), "navigation is printed");
  await page.emulateMedia({ media: "screen" });
  const download = page.waitForEvent("download");
  await page.getByRole("button", { name: "Download sheet" }).click();
  const file = await (await download).path();
  const sheetHtml = readFileSync(file, "utf8");
  check((sheetHtml.match(/<img src="data:image\/svg\+xml;base64,/g) || []).length === 3, "downloaded sheet lacks its 3 images");
  check(sheetHtml.includes("size:A4"), "downloaded sheet has no A4 page size");

  // One code redeemed through the API.
  const redeemed = await apiAs(PLAYER, "POST", "/api/qr/validate", { payload: tokens[1] });
  check(redeemed.type === "REWARD", "redeemed as " + JSON.stringify(redeemed));
  const me = await apiAs(PLAYER, "GET", "/api/me");
  check(me.stars_balance === 45, "player balance " + me.stars_balance + ", want 20 + 25");

  // After a reload the batch is listed from the server and prints again.
  await page.reload();
  await openView(page, "qr");
  const listed = page.locator("#qr-batches li").first();
  await listed.waitFor();
  const listedText = await listed.textContent();
  check(listedText.includes("3 × Stars reward: 25 stars") && listedText.includes("1 of 3 redeemed"),
        "listed batch: " + listedText);
  await listed.getByRole("button", { name: "Print again" }).click();
  await page.waitForFunction(() => {
    const imgs = [...document.querySelectorAll("#qr-sheet img")];
    return imgs.length === 3 && imgs.every((i) => i.complete && i.naturalWidth > 0);
  }, null, { timeout: 15000 });
  const again = await page.locator("#qr-sheet figcaption").allTextContents();
  check(tokens.every((t, i) => again[i].includes(t.slice(0, 8))), "reprinted sheet: " + again);
  await shot(page, "qr-reprint");
  await page.getByRole("button", { name: "New batch" }).click();

  // ---- a purchase through the API appears in the queue and is delivered ---
  const purchase = await apiAs(PLAYER, "POST", `/api/rewards/${rewardId}/purchase`);
  await openView(page, "purchases");
  const queued = page.locator(`#queue li[data-purchase='${purchase.id}']`);
  await queued.waitFor();
  const text = await queued.textContent();
  check(text.includes("Console mug") && text.includes("Pia Player") && text.includes("@pia") && text.includes("30 stars"),
        "queue entry: " + text);
  check(await queued.getByRole("button", { name: "Cancel and refund" }).count() === 1, "admin is not offered a refund");
  await shot(page, "purchases");
  await queued.getByRole("button", { name: "Deliver" }).click();
  await page.locator(`#handled li[data-purchase='${purchase.id}'] .badge`, { hasText: "delivered" }).waitFor();
  check(await page.locator(`#queue li[data-purchase='${purchase.id}']`).count() === 0, "delivered purchase still queued");
  const delivered = await apiAs(ADMIN, "GET", "/api/admin/purchases?status=delivered");
  check(delivered.some((p) => p.id === purchase.id), "the purchase is not delivered on the server");

  // A cancel gives the stars back.
  await apiAs(ADMIN, "POST", "/api/admin/users/grant-stars", { user_id: PLAYER.id, amount: 15 });
  const second = await apiAs(PLAYER, "POST", `/api/rewards/${rewardId}/purchase`);
  await page.getByRole("button", { name: "Refresh" }).click();
  const secondItem = page.locator(`#queue li[data-purchase='${second.id}']`);
  await secondItem.getByRole("button", { name: "Cancel and refund" }).click();
  await secondItem.getByRole("button", { name: "Refund 30 stars" }).click();
  await notice(page, "Purchase cancelled successfully");
  await page.locator(`#handled li[data-purchase='${second.id}'] .badge`, { hasText: "cancelled" }).waitFor();
  check((await apiAs(PLAYER, "GET", "/api/me")).stars_balance === 30, "the cancel did not refund 30 stars");

  // ---- operators ----------------------------------------------------------
  await openView(page, "operators");
  await page.locator(`li[data-staff='${OPERATOR.id}']`).waitFor();
  await page.getByLabel("Telegram id").fill("7003");
  await page.getByLabel("Name").fill("Helper");
  await page.getByRole("button", { name: "Add operator" }).click();
  await notice(page, "Operator created successfully");
  const helper = page.locator("li[data-staff='7003']");
  await helper.waitFor();
  check(await page.locator(`li[data-staff='${ADMIN.id}'] button`).count() === 0, "an admin is offered for removal");
  await shot(page, "operators");
  await helper.getByRole("button", { name: "Remove" }).click();
  await helper.getByRole("button", { name: "Remove Helper" }).click();
  await notice(page, "Operator deleted successfully");
  await helper.waitFor({ state: "detached" });

  // ---- an operator, on a phone with a dark system theme -------------------
  const phone = await browser.newContext({ viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true,
                                           hasTouch: true, colorScheme: "dark" });
  const op = await phone.newPage();
  const opLog = watch(op, "operator");
  await op.goto(`${base}/console/#/operators`);
  await signIn(op, sign(OPERATOR));
  await op.locator("#role", { hasText: "operator" }).waitFor();
  const opViews = await op.locator("nav a").evaluateAll((as) => as.map((a) => a.dataset.view));
  check(opViews.join() === "dashboard,quizzes,rewards,qr,purchases", "operator views: " + opViews);
  check(await op.locator("#view-operators").count() === 0 && await op.locator("#view-dashboard").count() === 1,
        "an operator reached operator management");
  await op.locator("[data-figure=total_attempts]", { hasText: "1" }).waitFor();
  await shot(op, "operator-dashboard");
  await openView(op, "quizzes");
  const opQuiz = op.locator(`li[data-quiz='${quizId}']`);
  await opQuiz.waitFor();
  for (const name of ["Delete", "Deactivate", "Edit"])
    check(await opQuiz.getByRole("button", { name, exact: true }).count() === 0, `an operator is offered "${name}"`);
  await opQuiz.getByRole("button", { name: "Questions" }).click();
  await op.locator("fieldset[data-question='2']").waitFor();
  check(await op.getByRole("button", { name: "Save quiz" }).count() === 0, "an operator is offered to save a quiz");
  check(await op.getByRole("button", { name: "Delete question" }).count() === 0, "an operator is offered to delete a question");
  check(await op.getByRole("button", { name: "Save question" }).count() === 0, "an operator is offered to change a question");
  // Adding a question is for all staff.
  await op.getByRole("button", { name: "Add question" }).click();
  const added = op.locator("fieldset[data-question='3']");
  await added.getByLabel("Question text").fill("Added by an operator");
  await added.getByLabel("Option 1", { exact: true }).fill("right");
  await added.getByLabel("Option 2", { exact: true }).fill("wrong");
  await added.getByRole("button", { name: "Save question" }).click();
  await notice(op, "Question created successfully");
  check((await apiAs(PLAYER, "GET", `/api/quizzes/${quizId}`)).questions.length === 3, "the operator's question was not stored");
  await shot(op, "operator-quiz");
  await openView(op, "rewards");
  await op.locator(`li[data-reward='${rewardId}']`).waitFor();
  check(await op.locator(`li[data-reward='${rewardId}'] button`).count() === 0, "an operator is offered reward changes");
  await shot(op, "operator-rewards");
  await openView(op, "purchases");
  check(await op.getByRole("button", { name: "Cancel and refund" }).count() === 0, "an operator is offered a refund");
  await shot(op, "operator-purchases");
  await openView(op, "qr");
  await shot(op, "operator-qr");

  // Removed from the staff mid-session: the next request is refused and the
  // sign-in comes back with the server's message.
  psql(dbUrl, `DELETE FROM admins WHERE telegram_id = ${OPERATOR.id}`);
  // The refusal may come before the view has shown at all, so wait for the
  // sign-in itself rather than for the view.
  await opLog.expect(async () => {
    await op.locator("nav a[data-view=dashboard]").click();
    await op.locator("#signin-message", { hasText: "Insufficient permissions" }).waitFor();
  });
  check(await op.evaluate(savedInitData) === null, "refused init data stayed in sessionStorage");

  // ---- opened inside Telegram -------------------------------------------------
  // Telegram hands the page its launch parameters in the URL fragment and
  // listens on TelegramWebviewProxy; the console signs in with that init data
  // and takes Telegram's theme colours.
  const tgCtx = await browser.newContext({ viewport: { width: 412, height: 860 } });
  const tg = await tgCtx.newPage();
  const tgLog = watch(tg, "telegram");
  await tg.addInitScript(() => {
    window.tgEvents = [];
    window.TelegramWebviewProxy = { postEvent: (type) => window.tgEvents.push(type) };
  });
  // A dark theme whose button colour carries white text at 4.5:1 (the page
  // takes Telegram's colours as they come; axe judges them with the page).
  const theme = { bg_color: "#17212b", secondary_bg_color: "#0e1621", section_bg_color: "#17212b", text_color: "#f5f5f5",
                  hint_color: "#8d9db0", link_color: "#6ab3f3", button_color: "#3a6ea5", button_text_color: "#ffffff",
                  destructive_text_color: "#ff7b7b" };
  await tg.goto(`${base}/console/#tgWebAppData=${encodeURIComponent(sign(ADMIN))}&tgWebAppVersion=8.0` +
                `&tgWebAppPlatform=android&tgWebAppThemeParams=${encodeURIComponent(JSON.stringify(theme))}`);
  await tg.locator("#role", { hasText: "admin" }).waitFor();
  check(await tg.locator("textarea[name=init-data]").count() === 0, "inside Telegram the console asked for init data");
  check(await tg.getByRole("button", { name: "Sign out" }).count() === 0, "inside Telegram the console offers to sign out");
  const events = await tg.evaluate(() => window.tgEvents);
  check(events.includes("web_app_ready") && events.includes("web_app_expand"), "Telegram was not told ready/expand: " + events);
  const bg = await tg.evaluate(() => getComputedStyle(document.body).backgroundColor);
  check(bg === "rgb(14, 22, 33)", "page background is not Telegram's secondary background: " + bg);
  await openView(tg, "quizzes");
  check(await tg.getByRole("button", { name: "New quiz" }).evaluate((b) => getComputedStyle(b).backgroundColor) === "rgb(58, 110, 165)",
        "buttons do not take Telegram's button colour");
  await shot(tg, "telegram");

  const errors = [...adminLog.errors, ...opLog.errors, ...tgLog.errors];
  if (errors.length) fail("console errors:\n  " + errors.join("\n  "));
  console.log(`console check passed: sign-in refusals, quiz ${quizId} with 2 questions, attempt on the dashboard, ` +
              `reward ${rewardId}, 3 codes decoded from the sheet, purchases delivered and refunded, operator view, opened in Telegram; ` +
              `screenshots:\n  ${shots.join("\n  ")}`);
} finally {
  if (browser) await browser.close();
  server.stop();
}
