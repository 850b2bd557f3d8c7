// The players' app in headless Chromium at a phone's size (390×844) against
// the real server, opened as Telegram opens a Mini App: the launch
// parameters in the URL's hash and a stand-in Telegram client on
// TelegramWebviewProxy, which records every call of Telegram's client script
// (buttons, popups, haptics, the closing confirmation, the QR scanner) and
// through which the check presses the MainButton and BackButton, answers
// confirmations and hands the scanner a code.
//
// A new player (created on first use) plays a timed quiz to the end with its
// last question left to expire, sees the result and the balance grown by
// exactly the stars earned; the repeat is refused with the cooldown shown.
// The player buys a reward after confirming (a cancelled confirmation buys
// nothing); the purchase and the stars appear in their screens; a second
// player without enough stars is refused in words. Codes scanned: a reward
// code (as the t.me link a phone's camera reads), a quiz code (its quiz
// opens), a shop code (the reward it names opens), a used one (refused). Deep links: qr_<token> redeems on opening,
// once; quiz_<id> opens the quiz. A sign-in that expires mid-quiz asks to
// reopen, and the reopened app finishes the quiz. In a plain browser with
// the development link, the page's own buttons and the browser's
// confirmation: a play, a typed code, a purchase, and a retry after the
// server could not be reached. Russian texts for
// language_code "ru" and Telegram's dark theme. No console or page error on
// any screen; axe-core finds nothing serious or critical on any; a
// screenshot of every screen is saved in the build folder (miniapp-*.png).
//
// usage: node miniapp_check.mjs <server binary> <sign-init-data binary> <source dir> <build dir>
// env:   TEST_DATABASE_URL, TEST_REDIS_URL
import { join, resolve } from "node:path";
import { fail, projectRequire, launchChromium, startServer, signInitData, psql, watch, axeCheck } from "../../support/browser.mjs";

const [serverBin, signBin, sourceDir, buildDir] = process.argv.slice(2).map((p) => resolve(p));
const { chromium } = projectRequire(sourceDir)("playwright-core");

const LINK = "https://t.me/quizbot/play?startapp=qr_{token}";
const ADMIN = { id: 9901, firstName: "Ada" };
const server = await startServer({ serverBin, sourceDir, name: "miniapp",
                                   env: { AUTO_CREATE_USERS: "1", QR_LINK_TEMPLATE: LINK } });
const { base, dbUrl, botToken } = server;
psql(dbUrl, `INSERT INTO admins (telegram_id, role, name) VALUES (${ADMIN.id}, 'admin', 'Ada');
             INSERT INTO users (telegram_id, first_name, stars_balance) VALUES (8201, 'Poor', 5), (8501, 'Ольга', 0)`);

const sign = (who, extra = {}) => signInitData(signBin, botToken, { ...who, ...extra });
const check = (cond, msg) => { if (!cond) fail(msg); };

async function api(who, method, path, body) {
  const headers = { Authorization: "tma " + sign(who) };
  if (body !== undefined) headers["Content-Type"] = "application/json";
  const res = await fetch(base + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const env = await res.json();
  if (!res.ok || !env.success) fail(`${method} ${path} answered ${res.status}: ${env.message}`);
  return env.data;
}
const balanceOf = async (who) => (await api(who, "GET", "/api/me")).stars_balance;

// ---- the game: a timed quiz, an untimed one, two rewards, codes ----------
async function makeQuiz(body, questions) {
  const quiz = await api(ADMIN, "POST", "/api/admin/quizzes", { ...body, created_by: ADMIN.id });
  for (const [i, q] of questions.entries())
    await api(ADMIN, "POST", `/api/admin/quizzes/${quiz.id}/questions`, { ...q, order_index: i + 1 });
  return quiz.id;
}
const opts = (texts, right) => texts.map((text, i) => ({ id: i + 1, text, is_correct: right.includes(i + 1) }));
const timed = await makeQuiz(
  { title: "Capitals", description: "Three questions, eight seconds each", reward_stars: 30, has_timer: true,
    timer_per_question: 8, can_repeat: true, repeat_cooldown_hours: 24 },
  [{ text: "Capital of France?", type: "single", options: opts(["Paris", "Lyon", "Nice"], [1]) },
   { text: "Which are in Italy?", type: "multiple", options: opts(["Rome", "Milan", "Madrid"], [1, 2]) },
   { text: "Capital of Peru?", type: "single", options: opts(["Lima", "Cusco"], [1]) }]);
const untimed = await makeQuiz({ title: "Colours", reward_stars: 10 },
  [{ text: "The colour of the sky?", type: "single", options: opts(["Blue", "Green"], [1]) }]);
const sticker = (await api(ADMIN, "POST", "/api/admin/rewards", {
  title: "Sticker pack", description: "Ten stickers", price_stars: 10, delivery_type: "physical",
  instructions: "Show this screen at the front desk.", stock: 5 })).id;
await api(ADMIN, "POST", "/api/admin/rewards", { title: "Big prize", price_stars: 1000, delivery_type: "digital", stock: -1 });
const codes = async (type, value, count) => (await api(ADMIN, "POST", "/api/admin/qrcodes", { type, value, count })).tokens;
const [rewardCode, deepCode] = await codes("reward", "15", 2);
const [quizCode] = await codes("quiz", String(untimed), 1);
const [shopCode] = await codes("shop", `reward_${sticker}`, 1);

// ---- the browser and the stand-in Telegram client -------------------------
const DARK = { bg_color: "#17212b", secondary_bg_color: "#0e1621", section_bg_color: "#17212b", text_color: "#f5f5f5",
               hint_color: "#a3b1c2", link_color: "#6ab3f3", button_color: "#5288c1", button_text_color: "#ffffff",
               destructive_text_color: "#ff8a80" };
const browser = await launchChromium(chromium);
const logs = [];
const shots = [];
let axeRuns = 0;

// The app as Telegram opens it, for one player in a tab of their own; with
// `plain: true` as a plain browser opens the development link (launch
// parameters in the hash, no Telegram client).
async function open(who, { startParam, theme, authDate, context, plain } = {}) {
  const ctx = context || await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  const page = await ctx.newPage();
  if (!plain) await page.addInitScript(() => {
    window.tgCalls = [];
    window.TelegramWebviewProxy = {
      postEvent: (type, data) => window.tgCalls.push({ type, data: data ? JSON.parse(data) : null }),
    };
  });
  const log = watch(page, `player ${who.id}`);
  logs.push(log);
  const hash = `#tgWebAppData=${encodeURIComponent(sign(who, { startParam, authDate }))}&tgWebAppVersion=8.0` +
               `&tgWebAppPlatform=ios` + (theme ? `&tgWebAppThemeParams=${encodeURIComponent(JSON.stringify(theme))}` : "");
  const res = await page.goto(`${base}/app/${hash}`);
  const csp = res.headers()["content-security-policy"] || "";
  check(csp.includes("default-src 'self'") && !csp.includes("unsafe"), "the app answered without a strict CSP: " + csp);
  return { page, ctx, log };
}

const calls = (page, type) => page.evaluate((t) => window.tgCalls.filter((c) => c.type === t).map((c) => c.data), type);
const lastCall = async (page, type) => (await calls(page, type)).at(-1);
// Waits until the latest call of that type has that member value.
const waitCall = (page, type, key, value, what) => page.waitForFunction(([t, k, v]) => {
  const c = window.tgCalls.filter((x) => x.type === t).at(-1);
  return c && c.data && c.data[k] === v;
}, [type, key, value], { timeout: 10000 }).catch(() => fail(what));
const tgEvent = (page, type, data) => page.evaluate(([t, d]) => window.Telegram.WebView.receiveEvent(t, d), [type, data]);

// Telegram's MainButton as the player sees it: waits for that text, shown
// and active, then presses it.
async function pressMain(page, text) {
  await page.waitForFunction((want) => {
    const m = window.tgCalls.filter((c) => c.type === "web_app_setup_main_button").at(-1);
    return m && m.data.is_visible && m.data.is_active && m.data.text === want;
  }, text, { timeout: 15000 }).catch(async () =>
    fail(`MainButton "${text}" not offered; last: ${JSON.stringify(await lastCall(page, "web_app_setup_main_button"))}`));
  await tgEvent(page, "main_button_pressed");
}

// Answers the next confirmation popup with that button, returning its text.
async function answerPopup(page, buttonId, seen) {
  await page.waitForFunction((n) => window.tgCalls.filter((c) => c.type === "web_app_open_popup").length > n, seen);
  const popup = await lastCall(page, "web_app_open_popup");
  await tgEvent(page, "popup_closed", { button_id: buttonId });
  return popup.message;
}

// A screen once loaded: no loading state left; axe-core, a screenshot.
async function screen(page, id, name) {
  await page.locator(`#screen-${id}`).waitFor({ timeout: 15000 });
  await page.locator(".loading").waitFor({ state: "detached", timeout: 15000 });
  await settled(page, name);
}
async function settled(page, name) {
  axeRuns++;
  await axeCheck(sourceDir, page, "app " + name);
  const path = join(buildDir, `miniapp-${name}.png`);
  await page.screenshot({ path, fullPage: true });
  shots.push(path);
}
const text = async (page, sel) => (await page.locator(sel).textContent()).trim();
const menu = (page, id) => page.locator(`[data-go=${id}]`).click();

try {
  // ---- a new player plays the timed quiz to the end ---------------------
  const NEW = { id: 8101, firstName: "Nina", lastName: "New", username: "nina", languageCode: "en" };
  const { page: p, log: pLog } = await open(NEW);
  const root = await fetch(base + "/", { redirect: "manual" });
  check(root.status === 302 && root.headers.get("location") === "/app/", "GET / does not lead to the app");
  await screen(p, "home", "home");
  check((await text(p, ".hello")) === "Hello, Nina New!", "greeting: " + (await text(p, ".hello")));
  check(await p.locator("[data-balance]").getAttribute("data-balance") === "0", "a new player's balance is not 0");
  const launchCalls = await p.evaluate(() => window.tgCalls.map((c) => c.type));
  check(launchCalls.includes("web_app_ready") && launchCalls.includes("web_app_expand"), "Telegram not told ready/expand: " + launchCalls);
  await menu(p, "quizzes");
  await screen(p, "quizzes", "quizzes");
  check((await text(p, `[data-quiz='${timed}'] [data-state]`)) === "You can play now", "the timed quiz is not playable");
  await waitCall(p, "web_app_setup_back_button", "is_visible", true, "no BackButton on the quiz list");
  await p.locator(`[data-quiz='${timed}']`).click();
  await screen(p, "quiz", "quiz-intro");
  check((await text(p, "#screen-quiz .facts")).includes("8 s per question"), "the quiz's timer not shown");
  await pressMain(p, "Start the quiz");
  await p.locator(".play[data-question='1']").waitFor();
  await waitCall(p, "web_app_setup_closing_behavior", "need_confirmation", true, "no closing confirmation while playing");
  check((await text(p, "#progress")) === "Question 1 of 3", "progress: " + (await text(p, "#progress")));
  await p.locator("#timer").waitFor();
  await p.locator("[data-option='1']").click();
  // A picture only: the question's clock is running (axe runs on the untimed play below).
  await p.screenshot({ path: join(buildDir, "miniapp-play-timed.png") });
  shots.push(join(buildDir, "miniapp-play-timed.png"));
  await pressMain(p, "Next");
  await p.locator(".play[data-question='2']").waitFor();
  await p.locator("[data-option='1']").click();
  await p.locator("[data-option='2']").click();
  check(await p.locator("[aria-pressed=true]").count() === 2, "a multiple-choice question kept one choice");
  await pressMain(p, "Next");
  // The third question is left to run out of time: it counts as unanswered.
  await p.locator(".play[data-question='3']").waitFor();
  await p.locator("#result").waitFor({ timeout: 30000 });
  await screen(p, "result", "result");
  const haptics = (await calls(p, "web_app_trigger_haptic_feedback")).filter((h) => h.type === "notification")
    .map((h) => h.notification_type);
  check(haptics.join() === "success,success,warning", "haptics for right, right, timed out: " + haptics);
  await waitCall(p, "web_app_setup_closing_behavior", "need_confirmation", false, "closing confirmation left on");
  check((await text(p, "#result-correct")) === "2 of 3 answers right", "result: " + (await text(p, "#result-correct")));
  const earned = Number(await p.locator("[data-earned]").getAttribute("data-earned"));
  check(earned === 20, "stars earned " + earned);
  check(await balanceOf(NEW) === earned, "the balance did not grow by exactly the stars earned");
  check((await text(p, "#result-balance")).includes(String(earned)), "the result does not show the new balance");
  // The repeat is refused with the cooldown shown.
  await pressMain(p, "Done");
  await screen(p, "quizzes", "quizzes-after");
  const standing = await text(p, `[data-quiz='${timed}'] [data-state]`);
  check(/^Again in 2[34] h \d+ min$/.test(standing), "cooldown not shown in the list: " + standing);
  check((await text(p, `[data-quiz='${timed}'] [data-last]`)) === "Last time: 2 right, 20 ★", "the last attempt not shown");
  await p.locator(`[data-quiz='${timed}']`).click();
  await screen(p, "quiz", "quiz-cooldown");
  check((await text(p, "#quiz-standing")) === standing, "cooldown not shown on the quiz");
  await waitCall(p, "web_app_setup_main_button", "is_visible", false, "a quiz on cooldown offers to start");
  await tgEvent(p, "back_button_pressed");
  await tgEvent(p, "back_button_pressed");
  await screen(p, "home", "home-after-quiz");
  check(await p.locator("[data-balance]").getAttribute("data-balance") === "20", "home does not show the new balance");

  // ---- the shop: a cancelled confirmation, then a purchase ---------------
  await menu(p, "shop");
  await screen(p, "shop", "shop");
  check((await text(p, `[data-reward='${sticker}']`)).includes("5 left"), "stock not shown");
  await p.locator(`[data-reward='${sticker}']`).click();
  await screen(p, "reward", "reward");
  let popups = 0;
  await pressMain(p, "Buy for 10 ★");
  const asked = await answerPopup(p, "cancel", popups++);
  check(asked === 'Buy "Sticker pack" for 10 stars?', "confirmation: " + asked);
  await p.waitForTimeout(300);
  check((await api(NEW, "GET", "/api/user/purchases")).length === 0, "a cancelled confirmation bought the reward");
  await pressMain(p, "Buy for 10 ★");
  await answerPopup(p, "ok", popups++);
  await screen(p, "bought", "bought");
  check((await text(p, "#instructions")) === "Show this screen at the front desk.", "the reward's instructions not shown");
  const buyHaptic = (await calls(p, "web_app_trigger_haptic_feedback")).at(-1);
  check(buyHaptic.notification_type === "success", "no haptic on the purchase");
  check(await balanceOf(NEW) === 10, "the purchase did not spend 10 stars");
  await pressMain(p, "Done");
  await menu(p, "purchases");
  await screen(p, "purchases", "purchases");
  check((await text(p, "[data-purchase]")).includes("Sticker pack") &&
        (await text(p, "[data-purchase] [data-status]")) === "Being prepared", "the purchase is not listed");
  await tgEvent(p, "back_button_pressed");
  await menu(p, "history");
  await screen(p, "history", "history");
  const amounts = await p.locator("[data-amount]").evaluateAll((els) => els.map((e) => e.dataset.amount));
  check(amounts.join() === "-10,20", "stars history: " + amounts);
  check((await text(p, "[data-entry=earned] .title")) === "Quiz reward", "history entry not in English");
  await tgEvent(p, "back_button_pressed");

  // A player without enough stars is refused in words.
  const { page: poor } = await open({ id: 8201, firstName: "Poor" }, { startParam: `reward_${sticker}` });
  await screen(poor, "reward", "reward-poor");
  check((await text(poor, "#cannot-afford")).startsWith("You need 5 more stars"), "no refusal in words for too few stars");
  await waitCall(poor, "web_app_setup_main_button", "text", "Not enough stars", "no refusal on the MainButton");
  const poorMain = await lastCall(poor, "web_app_setup_main_button");
  check(poorMain.is_visible && !poorMain.is_active && poorMain.text === "Not enough stars",
        "a player without the stars may buy: " + JSON.stringify(poorMain));

  // ---- QR codes: a reward code, a quiz code, a used one ------------------
  let scans = 0;
  async function scan(payload) {
    await menu(p, "scan");
    await screen(p, "scan", scans ? `scan-${scans}` : "scan");
    await pressMain(p, "Scan QR code");
    await p.waitForFunction((n) => window.tgCalls.filter((c) => c.type === "web_app_open_scan_qr_popup").length > n, scans++);
    await tgEvent(p, "qr_text_received", { data: payload });
  }
  await scan(LINK.replace("{token}", rewardCode));
  await screen(p, "redeemed", "redeemed");
  check(await p.locator("#redeemed [data-amount]").getAttribute("data-amount") === "15", "the code's stars not shown");
  check((await text(p, "#redeemed-balance")).includes("25") && await balanceOf(NEW) === 25, "the code did not credit 15 stars");
  await pressMain(p, "Done");
  await scan(quizCode);
  await screen(p, "quiz", "quiz-from-code");
  check((await text(p, "#screen-quiz h1")) === "Colours", "the quiz code did not open its quiz");
  await tgEvent(p, "back_button_pressed");
  await scan(shopCode);
  await screen(p, "reward", "reward-from-code");
  check((await text(p, "#screen-reward h1")) === "Sticker pack", "the shop code did not open the reward it names");
  await tgEvent(p, "back_button_pressed");
  await pLog.expect(async () => {
    await scan(rewardCode);
    await p.locator("#screen-scan .problem", { hasText: "This code has already been used." }).waitFor();
  });
  await settled(p, "scan-used");
  check(await balanceOf(NEW) === 25, "a used code credited stars");

  // ---- deep links ----------------------------------------------------------
  const DEEP = { id: 8301, firstName: "Dora" };
  const { page: d } = await open(DEEP, { startParam: `qr_${deepCode}` });
  await screen(d, "redeemed", "deep-qr");
  check(await balanceOf(DEEP) === 15, "the qr_ deep link did not redeem");
  await d.reload();
  await screen(d, "home", "deep-qr-reloaded");
  check(await d.locator(".problem").count() === 0 && await balanceOf(DEEP) === 15, "the deep link redeemed twice");
  const { page: q } = await open({ id: 8401, firstName: "Quinn" }, { startParam: `quiz_${untimed}` });
  await screen(q, "quiz", "deep-quiz");
  check((await text(q, "#screen-quiz h1")) === "Colours", "the quiz_ deep link did not open the quiz");

  // ---- the sign-in expires mid-quiz; the reopened app finishes it ---------
  const LATE = { id: 8601, firstName: "Lea" };
  const signedAt = Math.floor(Date.now() / 1000) - 260;
  const late = await open(LATE, { startParam: `quiz_${untimed}`, authDate: signedAt });
  await screen(late.page, "quiz", "late-quiz");
  await pressMain(late.page, "Start the quiz");
  await late.page.locator("[data-option='1']").click();
  await settled(late.page, "play");
  const wait = (signedAt + 302) * 1000 - Date.now();
  if (wait > 0) await late.page.waitForTimeout(wait);
  await late.log.expect(async () => {
    await pressMain(late.page, "Submit answers");
    await late.page.locator("#stop-expired").waitFor();
  });
  await settled(late.page, "expired");
  const reopened = await open(LATE, { context: late.ctx });
  await screen(reopened.page, "home", "reopened");
  await reopened.page.locator("#unfinished button").click();
  await screen(reopened.page, "result", "reopened-result");
  check(await balanceOf(LATE) === 10, "the quiz finished after reopening did not count");

  // ---- a plain browser with the development link ---------------------------
  // The page's own buttons and the browser's confirmation; the code typed in;
  // a server that cannot be reached at first offers a retry.
  const DEV = { id: 8701, firstName: "Dev" };
  const [devCode] = await codes("reward", "12", 1);
  const dev = await open(DEV, { plain: true, startParam: `quiz_${untimed}` });
  await dev.page.locator("#screen-quiz").waitFor();
  await dev.log.expect(async () => {
    await dev.page.route("**/api/me", (route) => route.abort(), { times: 1 });
    await dev.page.reload();
    await dev.page.getByRole("button", { name: "Try again" }).waitFor();
  });
  await settled(dev.page, "browser-unreachable");
  await dev.page.getByRole("button", { name: "Try again" }).click();
  await screen(dev.page, "quiz", "browser-quiz");
  await dev.page.locator("#main-button", { hasText: "Start the quiz" }).click();
  await dev.page.locator("[data-option='1']").click();
  await dev.page.locator("#main-button", { hasText: "Submit answers" }).click();
  await screen(dev.page, "result", "browser-result");
  check(await balanceOf(DEV) === 10, "the browser's play did not earn 10 stars");
  await dev.page.locator("#main-button", { hasText: "Done" }).click();
  await dev.page.locator("#screen-home").waitFor();
  await menu(dev.page, "scan");
  await screen(dev.page, "scan", "browser-scan");
  await dev.page.getByLabel("Code").fill(devCode);
  await dev.page.getByRole("button", { name: "Redeem" }).click();
  await screen(dev.page, "redeemed", "browser-redeemed");
  check(await balanceOf(DEV) === 22, "the typed code did not credit 12 stars");
  await dev.page.locator("#main-button", { hasText: "Done" }).click();
  await menu(dev.page, "shop");
  await dev.page.locator(`[data-reward='${sticker}']`).click();
  await screen(dev.page, "reward", "browser-reward");
  let asked2 = "";
  dev.page.once("dialog", (dlg) => { asked2 = dlg.message(); dlg.accept(); });
  await dev.page.locator("#main-button", { hasText: "Buy for 10 ★" }).click();
  await screen(dev.page, "bought", "browser-bought");
  check(asked2 === 'Buy "Sticker pack" for 10 stars?' && await balanceOf(DEV) === 12, "the browser's purchase: " + asked2);

  // ---- Russian, in Telegram's dark theme ----------------------------------
  const { page: ru } = await open({ id: 8501, firstName: "Ольга", languageCode: "ru" }, { theme: DARK });
  await screen(ru, "home", "home-ru-dark");
  check((await text(ru, "#balance .label")) === "Ваши звёзды", "Russian texts not used: " + (await text(ru, "#balance .label")));
  check(await ru.evaluate(() => document.documentElement.lang) === "ru", "the page's language is not ru");
  const bg = await ru.evaluate(() => getComputedStyle(document.body).backgroundColor);
  check(bg === "rgb(14, 22, 33)", "Telegram's dark background not applied: " + bg);
  check(await ru.evaluate(() => document.documentElement.dataset.scheme) === "dark", "the dark scheme not applied");
  await menu(ru, "quizzes");
  await screen(ru, "quizzes", "quizzes-ru-dark");
  check((await text(ru, `[data-quiz='${timed}'] [data-state]`)) === "Можно играть", "Russian quiz standing missing");
  await tgEvent(ru, "back_button_pressed");
  await menu(ru, "shop");
  await screen(ru, "shop", "shop-ru-dark");
  await ru.locator(`[data-reward='${sticker}']`).click();
  await screen(ru, "reward", "reward-ru-dark");
  check((await text(ru, "#cannot-afford")).startsWith("Для этого приза не хватает звёзд: 10"), "Russian refusal missing");

  const errors = logs.flatMap((l) => l.errors);
  if (errors.length) fail("console errors:\n  " + errors.join("\n  "));
  console.log(`miniapp check passed: quiz ${timed} played with a timed-out question (20 stars), cooldown shown, ` +
              `reward ${sticker} bought after confirming, refusal for too few stars, 4 codes scanned, 2 deep links, ` +
              `an expired sign-in reopened, a plain browser's play, code and purchase, Russian in the dark theme; axe ran on ${axeRuns} screens; screenshots:\n  ` +
              shots.join("\n  "));
} finally {
  await browser.close();
  server.stop();
}
