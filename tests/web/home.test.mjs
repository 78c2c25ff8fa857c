// The home page: first start, the profile list, signing in by hand and automatically, and its alerts.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { openPage, origin, setupBrowser, staysFalse, waitForCall, withProfiles } from "./support.mjs";

setupBrowser();

const PROFILES = {
  "acme-eu": { url: "https://acme.pellacor.eu-west-1.example.com/some/path?x=1", name: "acme.pellacor.eu-west-1.example.com", region: "eu-west-1" },
  "studio-b": { url: "https://studio-b.example.net/", name: "studio-b.example.net", region: "us-west-2" },
};

describe("home page", () => {
  test("first start without profiles goes to the wizard", async () => {
    const p = await openPage("/?lng=en", withProfiles({}));
    try {
      await p.page.waitForURL(`${origin}/create-profile?lng=en`);
      await p.byTestId("input-studio-url").waitFor();
      assert.equal(await p.page.evaluate(() => document.activeElement?.dataset.testId), "input-studio-url");
      assert.deepEqual((await p.calls("reset_ui")).map((c) => c.args), [{ input: { credsExpired: false } }]);
      const configCalls = await p.calls("get_app_config");
      assert.ok(configCalls.length >= 1);
      assert.deepEqual(configCalls[0].args, { input: { placeholder: null } });
      assert.deepEqual((await p.calls("get_qel_profiles"))[0].args, {});
      assert.deepEqual(await p.calls("@listen"), [{ command: "@listen", args: { event: "portal-desktop-settings-page" } }]);
    } finally {
      await p.close();
    }
  });

  test("QEL profiles without a portal entry are not offered", async () => {
    const answers = withProfiles({ ...PROFILES, "hand-made": { local: true, region: "us-east-1" } }, { mostRecentProfile: "studio-b" });
    const p = await openPage("/?lng=en", answers);
    try {
      const selector = p.byTestId("select-profile-dropdown");
      await selector.locator("button").click();
      const options = selector.locator("[role=option]");
      assert.deepEqual(await options.locator(".option-label").allTextContents(), ["acme-eu", "studio-b"]);
      await p.page.keyboard.press("Escape");
    } finally {
      await p.close();
    }
  });

  test("lists the profiles, preselects the most recent one and signs in with Next", async () => {
    const p = await openPage("/?lng=en", withProfiles(PROFILES, { mostRecentProfile: "acme-eu" }));
    try {
      const selector = p.byTestId("select-profile-dropdown");
      await selector.waitFor();
      assert.equal(await p.page.locator("h2.page-title").textContent(), "Sign in to Varnhold");
      assert.match(await selector.textContent(), /acme-euPortal: acme\.pellacor\.eu-west-1\.example\.comeu-west-1/);
      await p.shot("home");

      // Keyboard: open the list, move down to the second profile and choose it.
      await selector.locator("button").focus();
      await p.page.keyboard.press("ArrowDown");
      await p.page.keyboard.press("ArrowDown");
      await p.shot("home-profile-list");
      await p.page.keyboard.press("Enter");
      assert.match(await selector.textContent(), /studio-bPortal: studio-b\.example\.net/);
      await p.page.keyboard.press("Tab");
      assert.equal(await p.page.evaluate(() => document.activeElement?.dataset.testId), "launch-pellacor-btn");
      await p.shot("home-keyboard-focus");
      assert.equal(await p.calls("launch_portal").then((c) => c.length), 0, "no automatic sign-in");

      await p.byTestId("launch-pellacor-btn").click();
      const [launch] = await waitForCall(p, "launch_portal");
      assert.deepEqual(launch.args, {
        input: { url: "https://studio-b.example.net/?lng=en", profileName: "studio-b", useAsDefaultTessaryProfile: true, profileIsLocal: false },
      });
      assert.equal(await p.byTestId("launch-pellacor-btn").getAttribute("aria-busy"), "true");
    } finally {
      await p.close();
    }
  });

  const autoCases = [
    { name: "settings ask for automatic sign-in", options: { mostRecentProfile: "acme-eu", autoLoginToRecentProfile: true }, query: "", launches: "acme-eu" },
    { name: "the runtime names the profile", options: { mostRecentProfile: "acme-eu", runtime: { autologinProfileName: "studio-b" } }, query: "", launches: "studio-b" },
    { name: "autologin=false suppresses it", options: { mostRecentProfile: "acme-eu", autoLoginToRecentProfile: true }, query: "&autologin=false", launches: null },
    { name: "automatic sign-in is off", options: { mostRecentProfile: "acme-eu" }, query: "", launches: null },
    { name: "the named profile has no settings entry", options: { mostRecentProfile: "gone", autoLoginToRecentProfile: true }, query: "", launches: null },
    {
      name: "the named profile is missing from the QEL config file",
      options: { mostRecentProfile: "acme-eu", autoLoginToRecentProfile: true },
      query: "",
      launches: null,
      dropFromQel: "acme-eu",
    },
  ];
  for (const c of autoCases) {
    test(`automatic sign-in: ${c.name}`, async () => {
      const answers = withProfiles(PROFILES, c.options);
      if (c.dropFromQel) {
        answers.get_qel_profiles.ok.profiles = answers.get_qel_profiles.ok.profiles.filter((x) => x.name !== c.dropFromQel);
      }
      const p = await openPage(`/?lng=en${c.query}`, answers);
      try {
        await p.byTestId("select-profile-dropdown").waitFor();
        if (c.launches) {
          const [launch] = await waitForCall(p, "launch_portal");
          assert.equal(launch.args.input.profileName, c.launches);
          assert.equal(launch.args.input.useAsDefaultTessaryProfile, false);
          assert.equal(launch.args.input.url, new URL(PROFILES[c.launches].url).origin + "/?lng=en");
        } else {
          await staysFalse(async () => (await p.calls("launch_portal")).length > 0, 150, "an automatic sign-in");
        }
      } finally {
        await p.close();
      }
    });
  }

  test("a failed launch shows its notification and frees Next", async () => {
    const answers = withProfiles(PROFILES, { mostRecentProfile: "acme-eu" });
    answers.launch_portal = { err: "Invalid Command", delay: 50 };
    const p = await openPage("/?lng=en", answers);
    try {
      await p.byTestId("launch-pellacor-btn").click();
      const flash = p.page.locator('.flash[data-label="studioLaunchFailed"]');
      await flash.waitFor();
      assert.equal(await flash.locator(".flash-header").textContent(), "Unable to login into Varnhold.");
      assert.equal(await flash.locator(".flash-content").textContent(), "Invalid Command associated to this profile.");
      assert.equal(await p.byTestId("launch-pellacor-btn").isEnabled(), true);
      await p.shot("home-launch-failed");
      await flash.getByRole("button", { name: "Dismiss notification" }).click();
      assert.equal(await p.page.locator(".flash").count(), 0);
    } finally {
      await p.close();
    }
  });

  test("expired credentials: notification, reset and desktop notification", async () => {
    const p = await openPage("/?lng=en&credentialexpired=true", withProfiles(PROFILES, { mostRecentProfile: "acme-eu" }));
    try {
      await p.byTestId("select-profile-dropdown").waitFor();
      const flash = p.page.locator('.flash[data-label="credentialExpired"]');
      assert.equal(await flash.locator(".flash-header").textContent(), "Your Varnhold credentials have expired");
      assert.equal(await flash.locator(".flash-content").textContent(), "Login with your Varnhold profile to proceed.");
      assert.deepEqual((await p.calls("reset_ui")).map((c) => c.args), [{ input: { credsExpired: true } }]);
      const [notify] = await waitForCall(p, "@notify");
      assert.deepEqual(notify.args, { title: "Your Varnhold credentials have expired", body: "Login with your Varnhold profile to proceed." });
    } finally {
      await p.close();
    }
  });

  test("missing CA file and a Snap browser: alerts, Next disabled", async () => {
    const answers = withProfiles(PROFILES, { mostRecentProfile: "acme-eu", runtime: { caCertsExist: false, isSnapDefaultBrowser: true } });
    const p = await openPage("/?lng=en", answers);
    try {
      await p.byTestId("select-profile-dropdown").waitFor();
      const alerts = await p.page.locator(".alert .alert-header").allTextContents();
      assert.deepEqual(alerts, ["Couldn't load TLS file database", "Unsupported browser"]);
      assert.match(
        await p.page.locator(".alert").first().textContent(),
        /located at \/etc\/ssl\/certs\/ca-certificates\.crt\..*`ln -sf \/etc\/ssl\/certs\/ca-bundle\.crt \/etc\/ssl\/certs\/ca-certificates\.crt`/,
      );
      assert.equal(await p.byTestId("launch-pellacor-btn").isDisabled(), true);
      await p.shot("home-alerts");
    } finally {
      await p.close();
    }
  });

  for (const kind of ["malformed", "io"]) {
    test(`configuration-file error (${kind}) replaces the page by its alert`, async () => {
      const answers = withProfiles(PROFILES);
      answers.get_qel_profiles = { err: { kind, path: "/home/user/.qel/config" } };
      const p = await openPage("/?lng=en", answers);
      try {
        const alert = p.byTestId("qel-config-error-alert");
        await alert.waitFor();
        const header = kind === "malformed" ? "Couldn't read your QEL configuration file" : "Couldn't open your QEL configuration file";
        assert.equal(await alert.locator(".alert-header").textContent(), header);
        assert.match(await alert.textContent(), /\/home\/user\/\.qel\/config/);
        assert.equal(await p.byTestId("select-profile-dropdown").count(), 0);
        await p.byTestId("open-qel-config-btn").click();
        await waitForCall(p, "open_qel_config");
        if (kind === "malformed") await p.shot("home-config-error");
      } finally {
        await p.close();
      }
    });
  }

  test("the header opens the documentation and the wizard button the wizard", async () => {
    const p = await openPage("/?lng=en", withProfiles(PROFILES, { mostRecentProfile: "acme-eu" }));
    try {
      await p.byTestId("documentation-btn").click();
      const [open] = await waitForCall(p, "@openUrl");
      assert.match(open.args.url, /^https:\/\/\w+/);
      await p.byTestId("create-new-profile-btn").click();
      await p.page.waitForURL(`${origin}/create-profile?lng=en`);
      await p.byTestId("input-studio-url").waitFor();
      await p.page.goBack();
      await p.byTestId("select-profile-dropdown").waitFor();
    } finally {
      await p.close();
    }
  });

  test("profile names and portal names from outside are shown as text, not markup", async () => {
    const evil = '<img src=x onerror="window.__pwned=1">';
    const answers = withProfiles({ [evil]: { url: "https://a.example.com/", name: evil } }, { mostRecentProfile: evil });
    const p = await openPage("/?lng=en", answers);
    try {
      const selector = p.byTestId("select-profile-dropdown");
      await selector.waitFor();
      assert.equal(await selector.locator(".select-trigger .option-label").textContent(), evil);
      assert.equal(await p.page.locator("img").count(), 0);
      assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
    } finally {
      await p.close();
    }
  });
});
