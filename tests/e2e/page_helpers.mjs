// Page helpers shared by the journey tests: reading texts and states of the
// real page, waiting for a text, navigating, and wide/narrow screenshots.

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function textOf(page, selector) {
  return page.$eval(selector, (node) => node.textContent);
}

export async function isShown(page, selector) {
  return page.$eval(selector, (node) => node.getClientRects().length > 0);
}

export async function isDisabled(page, selector) {
  return page.$eval(selector, (node) => node.disabled);
}

export async function waitForText(page, selector, expected, timeout = 60000) {
  try {
    await page.waitForFunction(
      (sel, want) => {
        const node = document.querySelector(sel);
        return Boolean(node) && node.textContent.includes(want);
      },
      { timeout, polling: 50 }, selector, expected);
  } catch (error) {
    const seen = await page.evaluate((sel) => ({
      text: document.querySelector(sel)?.textContent,
      alert: document.querySelector('[role="alert"]')?.textContent,
      job: JSON.stringify(view.snapshot?.job),
    }), selector).catch(() => ({}));
    throw new Error(`${selector} never showed ${JSON.stringify(expected)}; seen ${JSON.stringify(seen)}: ${error.message}`);
  }
}

export async function clickNav(page, name) {
  for (const button of await page.$$('nav button')) {
    if ((await button.evaluate((node) => node.textContent.trim())) === name) {
      await button.click();
      return;
    }
  }
  throw new Error(`no navigation button ${name}`);
}

export async function screenshots(app, name) {
  await app.page.setViewport({ width: 1180, height: 790 });
  await app.screenshot(`${name}-wide`);
  await app.page.setViewport({ width: 940, height: 680 });
  await app.screenshot(`${name}-narrow`);
  await app.page.setViewport({ width: 1180, height: 790 });
}
