// Menus and tray icons through window.parlevo: the page builds them, reports what it sees, and
// then does what the test tells it (GET /command) while the test clicks and looks.
"use strict";

const call = (operation, args) => window.parlevo.invoke(operation, args);

async function outcomeOf(operation, args) {
  try {
    return { ok: true, value: await call(operation, args) };
  } catch (error) {
    return { ok: false, error };
  }
}

async function nextCommand() {
  return (await fetch("/command")).json();
}

// A solid square icon as an image resource.
async function squareImage(size, [r, g, b]) {
  const rgba = [];
  for (let i = 0; i < size * size; i++) rgba.push(r, g, b, 255);
  return call("image|new", { rgba, width: size, height: size });
}

const item = (kind, options) => call("menu|new", { kind, ...options });

function resized(before, milliseconds) {
  return waitFor(() => window.innerHeight !== before, milliseconds).catch(() => {});
}

async function windowMenu() {
  const image = await squareImage(16, [220, 30, 30]);
  const open = await item("normal", { id: "open", text: "&Open", accelerator: "CmdOrCtrl+O" });
  const autosave = await item("check", { id: "autosave", text: "Autosave", checked: true });
  const record = await item("icon", { id: "record", text: "Record", icon: image });
  const separator = await item("separator", {});
  const copy = await item("predefined", { item: "copy" });
  const file = await item("submenu", {
    id: "file", text: "&File", items: [open.rid, autosave.rid, record.rid, separator.rid, copy.rid],
  });
  const help = await item("submenu", { id: "help", text: "Help" });
  const bar = await item("menu", { id: "bar", items: [file.rid, help.rid] });
  sessionStorage.setItem("old-rid", String(open.rid));

  await window.parlevo.listen("menu-item-click", async (event) => {
    const checked = await call("menu|is_checked", { rid: autosave.rid });
    await report("click", { payload: event.payload, autosaveChecked: checked });
  });

  const before = window.innerHeight;
  await call("menu|set_as_window_menu", { rid: bar.rid });
  await resized(before, 3000);
  const fileItems = await call("menu|items", { rid: file.rid });
  await report("menu-bar", {
    before,
    after: window.innerHeight,
    windowMenu: await call("menu|get", { rid: bar.rid, id: "autosave" }),
    fileItems: fileItems.map(({ id, kind }) => ({ id, kind })),
    openText: await call("menu|text", { rid: open.rid }),
  });

  const context = await item("menu", { id: "context" });
  await call("menu|append", { rid: context.rid, items: [(await item("normal", { id: "alpha", text: "Alpha" })).rid] });
  await call("menu|prepend", { rid: context.rid, items: [(await item("normal", { id: "zero", text: "Zero" })).rid] });

  for (;;) {
    const command = await nextCommand();
    if (command.do === "popup") {
      await call("menu|popup", { rid: context.rid, at: { x: 300, y: 200 } });
      await report("popped", {});
    } else if (command.do === "popup-at-pointer") {
      await call("menu|popup", { rid: context.rid });
      await report("popped", {});
    } else if (command.do === "change") {
      await call("menu|set_text", { rid: open.rid, text: "Open &Recent" });
      await call("menu|set_enabled", { rid: record.rid, enabled: false });
      await call("menu|remove_at", { rid: file.rid, position: 3 });
      await report("changed", {
        text: await call("menu|text", { rid: open.rid }),
        recordEnabled: await call("menu|is_enabled", { rid: record.rid }),
        fileItems: (await call("menu|items", { rid: file.rid })).map(({ id }) => id),
      });
    } else if (command.do === "reload") {
      sessionStorage.setItem("reloaded", "yes");
      location.reload();
      return;
    }
  }
}

// After a reload: the previous document's resources are gone, and so is its menu bar.
async function afterReload() {
  const oldRid = Number(sessionStorage.getItem("old-rid"));
  await report("after-reload", {
    oldItem: await outcomeOf("menu|text", { rid: oldRid }),
    innerHeight: window.innerHeight,
  });
}

async function trayIcon() {
  await window.parlevo.listen("menu-item-click", (event) => report("click", { payload: event.payload }));
  await window.parlevo.listen("tray-icon-click", (event) => report("tray-click", { payload: event.payload }));
  const show = await item("normal", { id: "show", text: "Show Parlevo" });
  const mute = await item("check", { id: "mute", text: "Mute" });
  const menu = await item("menu", { id: "tray-menu", items: [show.rid, mute.rid] });
  const image = await squareImage(2, [10, 20, 30]);
  const tray = await call("tray|new", {
    id: "parlevo-tray", icon: image, menu: menu.rid, tooltip: "Listening", title: "Parlevo",
  });
  // A second icon of the program, with a menu and a title of its own.
  const note = await item("normal", { id: "note", text: "Take a note" });
  const secondMenu = await item("menu", { id: "second-menu", items: [note.rid] });
  const second = await outcomeOf("tray|new", { id: "parlevo-second", menu: secondMenu.rid, title: "Notes" });
  await report("tray", {
    tray,
    second,
    byId: await call("tray|get_by_id", { id: "parlevo-tray" }),
    duplicate: await outcomeOf("tray|new", { id: "parlevo-tray" }),
  });
  for (;;) {
    const command = await nextCommand();
    if (command.do === "change") {
      await call("tray|set_tooltip", { rid: tray.rid, tooltip: "Paused" });
      await call("tray|set_title", { rid: tray.rid, title: "Parlevo (paused)" });
      await call("menu|set_text", { rid: show.rid, text: "Show the window" });
      await call("tray|set_show_menu_on_left_click", { rid: tray.rid, enable: false });
      await report("tray-changed", {});
    } else if (command.do === "close-second") {
      await report("second-closed", await outcomeOf("tray|remove_by_id", { id: "parlevo-second" }));
    } else if (command.do === "visible") {
      await call("tray|set_visible", { rid: tray.rid, visible: command.visible });
      await report("tray-visible", { visible: command.visible });
    } else if (command.do === "reload") {
      sessionStorage.setItem("reloaded", "yes");
      location.reload();
      return;
    }
  }
}

// The objects that the table's arguments name as "$menu", "$item" and so on.
async function fixtures() {
  const made = {
    menu: (await item("menu", { id: "m" })).rid,
    submenu: (await item("submenu", { id: "s", text: "Sub" })).rid,
    item: (await item("normal", { id: "i", text: "Item" })).rid,
    check: (await item("check", { id: "c", text: "Check" })).rid,
    image: await squareImage(1, [0, 0, 0]),
    closed: (await item("normal", { id: "gone" })).rid,
  };
  await call("resources|close", { rid: made.closed });
  await call("menu|append", { rid: made.menu, items: [made.item] });
  return made;
}

function substitute(value, made) {
  if (typeof value === "string" && value.startsWith("$") && value.slice(1) in made) return made[value.slice(1)];
  if (Array.isArray(value)) return value.map((element) => substitute(element, made));
  if (value && typeof value === "object")
    return Object.fromEntries(Object.entries(value).map(([key, element]) => [key, substitute(element, made)]));
  return value;
}

async function badInput(cases) {
  const made = await fixtures();
  const outcomes = [];
  for (const c of cases) {
    const args = c.bytes ? new Uint8Array(c.bytes) : substitute(c.args, made);
    outcomes.push({ name: c.name, ...(await outcomeOf(c.operation, args)) });
  }
  await report("table", { made, outcomes, stillServing: await outcomeOf("menu|text", { rid: made.item }) });
}

(async () => {
  try {
    const plan = await (await fetch("/plan")).json();
    if (sessionStorage.getItem("reloaded")) return await afterReload();
    if (plan.scenario === "window-menu") await windowMenu();
    else if (plan.scenario === "tray") await trayIcon();
    else if (plan.scenario === "bad-input") await badInput(plan.cases);
  } catch (error) {
    await report("page-error", { error: String(error) });
  }
})();
