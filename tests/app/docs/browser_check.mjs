// Validates the served API document as Swagger 2.0, then opens the viewer in
// headless Chromium against a real server and checks that the title and every
// operation are rendered under their tags, that an operation expands, and that
// "Try it out" sends the init data pasted into the Authorize dialog, both as
// the init-data header and as "tma <init data>" for ApiKeyAuth (Authorization).
// A screenshot is saved in the build folder.
//
// usage: node browser_check.mjs <server binary> <sign-init-data binary> <source dir> <build dir>
// env:   TEST_DATABASE_URL, TEST_REDIS_URL
import { join, resolve } from "node:path";
import { fail, projectRequire, launchChromium, startServer, signInitData } from "../../support/browser.mjs";

const [serverBin, signBin, sourceDir, buildDir] = process.argv.slice(2).map((p) => resolve(p));
const require = projectRequire(sourceDir);
const { chromium } = require("playwright-core");
const SwaggerParser = require("@apidevtools/swagger-parser");

const server = await startServer({ serverBin, sourceDir, name: "browser" });
const port = server.port;
let browser;

try {
  // The document as served must be valid Swagger 2.0.
  const doc = await (await fetch(`http://127.0.0.1:${port}/swagger/doc.json`)).json();
  try {
    const api = await SwaggerParser.validate(structuredClone(doc));
    if (api.swagger !== "2.0") fail("not a Swagger 2.0 document");
  } catch (err) {
    fail("swagger-parser: " + err.message);
  }
  const initData = signInitData(signBin, server.botToken, { id: 4242, firstName: "Browser" });

  browser = await launchChromium(chromium);
  const page = await browser.newPage();
  // The document names the development host (port 8080); send its requests to this server.
  await page.route(/^http:\/\/localhost:8080\//, (route) =>
    route.continue({ url: route.request().url().replace("http://localhost:8080/", `http://127.0.0.1:${port}/`) }));
  await page.goto(`http://127.0.0.1:${port}/swagger/index.html`);
  await page.waitForSelector(".opblock", { timeout: 30000 });

  const operations = await page.locator(".opblock").count();
  if (operations !== 38) fail(`expected 38 operations, saw ${operations}`);
  const tags = (await page.locator(".opblock-tag").allTextContents()).map((t) => t.trim().split(/\s/)[0]);
  for (const tag of ["admin", "auth", "qr", "questions", "quizzes", "rewards", "user"])
    if (!tags.includes(tag)) fail(`tag ${tag} missing (saw ${tags.join(",")})`);
  const title = await page.locator(".info .title").textContent();
  if (!title.includes("Telegram Quiz Mini App API")) fail("title missing: " + title);

  // Authorizes one scheme with `value`, then tries GET /api/auth/me; returns the answer's body.
  async function tryMe(page, scheme, value) {
    await page.locator("button.authorize").first().click();
    const dialog = page.locator(".auth-container").filter({ hasText: scheme });
    await dialog.locator("input").fill(value);
    await dialog.locator("button.authorize").click();
    await page.locator("button.btn-done").first().click();

    const me = page.locator(".opblock-get").filter({ hasText: "/api/auth/me" }).first();
    await me.locator(".opblock-summary").click();
    await me.locator("button.try-out__btn").click();
    await me.locator("button.execute").click();
    const status = me.locator(".live-responses-table .response .response-col_status").first();
    await status.waitFor({ timeout: 15000 });
    const code = (await status.textContent()).trim();
    if (code !== "200") fail(`GET /api/auth/me from the viewer (${scheme}) answered ${code}`);
    return await me.locator(".live-responses-table .response-col_description pre").first().textContent();
  }

  // The init-data header.
  const body = await tryMe(page, "X-Telegram-WebApp-Init-Data", initData);
  await page.screenshot({ path: join(buildDir, "swagger-ui.png"), fullPage: true });
  if (!body.includes("User data retrieved successfully") || !body.includes("4242"))
    fail("unexpected body: " + body);

  // Authorization with "tma <init data>", on a page of its own, as the ApiKeyAuth description says.
  const other = signInitData(signBin, server.botToken, { id: 4343, firstName: "Tma" });
  const page2 = await browser.newPage();
  await page2.route(/^http:\/\/localhost:8080\//, (route) =>
    route.continue({ url: route.request().url().replace("http://localhost:8080/", `http://127.0.0.1:${port}/`) }));
  await page2.goto(`http://127.0.0.1:${port}/swagger/index.html`);
  await page2.waitForSelector(".opblock", { timeout: 30000 });
  const tmaBody = await tryMe(page2, "ApiKeyAuth", "tma " + other);
  if (!tmaBody.includes("User data retrieved successfully") || !tmaBody.includes("4343"))
    fail("unexpected body through Authorization: " + tmaBody);
  console.log("browser check passed: valid Swagger 2.0, 38 operations, 7 tags, requests authorised by the init-data header and by Authorization: tma answered 200; " +
              "screenshot " + join(buildDir, "swagger-ui.png"));
} finally {
  if (browser) await browser.close();
  server.stop();
}
