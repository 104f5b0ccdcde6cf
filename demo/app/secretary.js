// The chief secretary's page: the hub's status at a glance and one control for each thing the
// hub does. Every request goes to the hub on this computer (the app port, /hub/...) and carries
// the marker header; the hub refuses its operations without it.
//
// The hub keeps keys, programme and adverts in memory only, so this page is their keeper: it
// notices a hub that started again (its running time went back, or it answers after a gap) and
// gives it again the mat keys, the hall-screen programme and the advert configuration it had
// given. What it gave lives in sessionStorage too, so a reload of this page keeps the keys whose
// addresses the referees hold.
"use strict";
function startSecretary() {
  var $ = function (id) { return document.getElementById(id); };
  var t = I18N.t;
  var TOURNAMENT_MATS = 4;  // the sample tournament's mats: the TV menu offers this many
  var STORE = "bv-secretary";
  var info = null;          // the last status record
  var grants = {};          // mat number -> keys granted by this page, newest last
  var uploads = [];         // advert files given by this page: {id, name, size, kind, file}
  var slides = Brackets.sample();
  var screenOn = true, screenPosted = false, whoFilled = false;
  var screenVer = 0;        // the programme version the hub answered to our last post
  var adsAdopted = false;   // the advert list of an earlier load of this page has been read back

  // What the hub must be given (again): set at the start, at a restart, and while a try fails.
  var owe = { keys: false, screen: false, ads: true, files: false };
  var lastUp = -1, failures = 0, healing = null, restarted = false;

  (function restore() {
    try {
      var saved = JSON.parse(sessionStorage.getItem(STORE) || "null");
      if (!saved) return;
      if (saved.grants && typeof saved.grants === "object") grants = saved.grants;
      if (saved.screen && Array.isArray(saved.screen.slides) && saved.screen.slides.length === slides.length) {
        slides = saved.screen.slides;
        screenOn = saved.screen.on !== false;
        screenPosted = !!saved.screen.posted;
      }
    } catch (e) { /* a damaged record: start afresh */ }
    owe.keys = Object.keys(grants).length > 0;
    owe.screen = screenPosted;
  })();
  function keep() {
    try {
      sessionStorage.setItem(STORE, JSON.stringify({ grants: grants, screen: { slides: slides, on: screenOn, posted: screenPosted } }));
    } catch (e) { /* storage full or off: the page still works, only a reload forgets */ }
  }

  function hub(op, opts) {
    opts = opts || {};
    var headers = { "X-BV-Hub": "1" };
    if (opts.type) headers["Content-Type"] = opts.type;
    return fetch("/hub/" + op + (opts.query || ""), {
      method: opts.method || "POST", headers: headers, body: opts.body, cache: "no-store"
    }).then(function (r) {
      return r.text().then(function (t) {
        var d = null;
        try { d = JSON.parse(t); } catch (e) { d = t; }
        if (!r.ok) throw new Error(r.status + " " + (d && d.err ? d.err : String(t).trim()));
        return d;
      });
    });
  }
  var json = function (v) { return { body: JSON.stringify(v), type: "application/json" }; };
  function say(id, text, bad) { var el = $(id); el.textContent = text; el.className = "out" + (bad ? " bad" : ""); }
  function set(id, text) { $(id).textContent = text; }
  function link(url) {
    var a = document.createElement("a");
    a.href = url; a.target = "_blank"; a.rel = "noopener"; a.className = "addr"; a.textContent = url;
    return a;
  }

  // Hall addresses the devices use: the status record's, best first; this computer as a last resort.
  function hallBases() {
    if (!info) return [];
    var ips = info.ips && info.ips.length ? info.ips : ["127.0.0.1"];
    return ips.map(function (ip) { return "http://" + ip + ":" + info.port; });
  }

  function fmtUp(s) {
    var h = Math.floor(s / 3600), m = Math.floor(s % 3600 / 60), sec = s % 60;
    return (h ? h + t("h") : "") + (h || m ? m + t("min") : "") + sec + t("s");
  }
  function fmtWho(w) {
    if (!w || !w.role) return t("sec.notSet");
    return (w.role === "mat" ? t("sec.matLaptop", w.mat) : t("sec.chief")) + (w.name ? " — " + w.name : "");
  }

  // Status ----------------------------------------------------------------------------------
  function render(d) {
    info = d;
    set("lan", t(d.lan ? "sec.serving" : "sec.notServing"));
    $("lan").className = d.lan ? "ok" : "bad";
    set("port", d.port);
    set("ver", d.ver);
    set("up", fmtUp(d.up));
    set("subs", d.subs);
    set("screens", d.screens);
    set("screenVer", d.screenVer);
    set("apk", d.apk ? d.apk.length : t("sec.none"));
    set("who", fmtWho(d.who));
    set("auto", t(d.autostart ? "sec.on" : "sec.off"));
    $("auto").className = d.autostart ? "ok" : "muted";
    $("autoBtn").textContent = t(d.autostart ? "sec.scrOff" : "sec.scrOn");

    var ul = $("ips");
    ul.innerHTML = "";
    if (!d.ips || !d.ips.length) {
      var none = document.createElement("li");
      none.textContent = t("sec.noIp");
      none.className = "bad";
      ul.appendChild(none);
    }
    (d.ips || []).forEach(function (ip, i) {
      var base = "http://" + ip + ":" + d.port;
      var li = document.createElement("li");
      li.className = "ip";
      var b = document.createElement("b");
      b.textContent = ip + (i === 0 ? t("sec.best") : "");
      li.appendChild(b);
      li.appendChild(document.createElement("br"));
      li.appendChild(document.createTextNode(t("sec.phonePage")));
      li.appendChild(link(base + "/"));
      li.appendChild(document.createElement("br"));
      var small = document.createElement("span");
      small.className = "note";
      small.textContent = t("sec.tvLine", base + "/tv", base + "/screen?tv=1");
      li.appendChild(small);
      ul.appendChild(li);
    });

    var tb = $("boards");
    tb.innerHTML = "";
    (d.boards || []).forEach(function (m) {
      var tr = document.createElement("tr");
      tr.dataset.mat = m.n;
      [m.n, t(m.state ? "sec.posted" : "sec.none"), m.age >= 0 ? t("sec.ago", fmtUp(m.age)) : "—", m.subs].forEach(function (v) {
        var td = document.createElement("td");
        td.textContent = v;
        tr.appendChild(td);
      });
      tb.appendChild(tr);
    });
    if (!tb.children.length) {
      tb.innerHTML = '<tr><td colspan="4" class="muted"></td></tr>';
      tb.querySelector("td").textContent = t("sec.noBoards");
    }

    var dn = d.brdDeny || {};
    set("deny", dn.n ? t("sec.denied", dn.n, dn.mat, fmtUp(Math.max(0, dn.ago))) : t("sec.none"));
    $("deny").className = dn.n ? "bad" : "";

    var scr = hallBases()[0];
    if (scr) { $("scrLink").innerHTML = ""; $("scrLink").appendChild(link(scr + "/screen")); }
    if (!whoFilled) {
      whoFilled = true;
      $("whoRole").value = d.who && d.who.role || "";
      if (d.who && d.who.mat) $("whoMat").value = d.who.mat;
      $("whoName").value = d.who && d.who.name || "";
    }
    showKey();
  }

  // The status every 3 s, every second while the hub does not answer, so a restarted hub is
  // noticed and healed within about a second of its start.
  var pollTimer = 0;
  function poll() {
    clearTimeout(pollTimer);
    var ctrl = new AbortController(), cut = setTimeout(function () { ctrl.abort(); }, 2500);
    fetch("/hub/info", { cache: "no-store", headers: { "X-BV-Hub": "1" }, signal: ctrl.signal }).then(function (r) {
      if (!r.ok) throw new Error("HTTP " + r.status);
      return r.json();
    }).then(function (d) {
      $("err").style.display = "none";
      render(d);
      sawHub(d);
      pollTimer = setTimeout(poll, 3000);
    }).catch(function (e) {
      failures++;
      var el = $("err");
      el.style.display = "block";
      el.textContent = t("sec.noHub", e.name === "AbortError" ? "time-out" : e.message);
      pollTimer = setTimeout(poll, 1000);
    }).then(function () { clearTimeout(cut); });
  }

  // A hub whose running time went back, that answers after a gap, or whose programme version is
  // behind the one it gave us, has lost what this page gave it.
  function sawHub(d) {
    var back = lastUp >= 0 && (d.up < lastUp || failures > 0 || (screenPosted && d.screenVer < screenVer));
    lastUp = d.up;
    failures = 0;
    if (back) {
      restarted = true;
      owe.keys = Object.keys(grants).length > 0;
      owe.screen = screenPosted;
      owe.ads = true;
      owe.files = uploads.some(function (u) { return u.file; });
      notice(t("sec.healing"), false);
    }
    if (owe.keys || owe.screen || owe.ads || owe.files) heal();
  }

  function notice(text, done) {
    var el = $("heal");
    el.hidden = false;
    el.className = "card wide" + (done ? " done" : "");
    el.textContent = text;
  }

  // Gives the hub what it owes, keys first (the referees' phones wait for them), then the advert
  // configuration (the TV menu's mats), the programme and the advert files. A failed step stays
  // owed and is tried again after the next status that answers.
  function heal() {
    if (healing) return healing;
    var step = function (flag, fn) {
      return function () {
        if (!owe[flag]) return null;
        return fn().then(function () { owe[flag] = false; });
      };
    };
    healing = Promise.resolve()
      .then(step("keys", grantAll))
      .then(step("ads", function () { return adoptAds().then(postAds); }))
      .then(step("screen", function () { return postScreen(t("sec.progPosted"), true); }))
      .then(step("files", function () { return reupload(); }))
      .then(function () {
        if (restarted) { restarted = false; notice(t("sec.healed") + " (" + new Date().toLocaleTimeString() + ")", true); }
      })
      .catch(function () { /* still owed: the next status that answers tries again */ })
      .then(function () { healing = null; });
    return healing;
  }

  // Identity, autostart, other hubs, quit ---------------------------------------------------
  $("whoBtn").onclick = function () {
    var w = { role: $("whoRole").value, mat: parseInt($("whoMat").value, 10) || 0, name: $("whoName").value };
    hub("who", json(w)).then(function (d) { say("whoOut", t("sec.saved", fmtWho(d))); poll(); })
      .catch(function (e) { say("whoOut", t("sec.notSaved", e.message), true); });
  };

  $("autoBtn").onclick = function () {
    var want = !(info && info.autostart);
    hub("autostart", { query: "?on=" + (want ? "1" : "0") }).then(function (d) {
      say("autoOut", d.err ? t("sec.autoFail", d.err) : t("sec.autoIs", d.autostart), !!d.err);
      poll();
    }).catch(function (e) { say("autoOut", e.message, true); });
  };

  $("findBtn").onclick = function () {
    say("findOut", t("sec.searching"));
    $("hubs").innerHTML = "";
    hub("find", { method: "GET" }).then(function (d) {
      var hubs = d.hubs || [];
      say("findOut", hubs.length ? t("sec.found", hubs.length) : t("sec.noneFound"));
      hubs.forEach(function (h) {
        var li = document.createElement("li");
        li.className = "hub";
        li.appendChild(link(h + "/"));
        var who = document.createElement("span");
        who.className = "muted";
        li.appendChild(document.createTextNode(" "));
        li.appendChild(who);
        $("hubs").appendChild(li);
        // Its identity, from its own ping reply (the hall port allows cross-origin reads).
        fetch(h + "/hub/ping", { cache: "no-store", headers: { "X-BV-Hub": "1" } }).then(function (r) { return r.json(); })
          .then(function (p) { who.textContent = fmtWho(p); }).catch(function () {});
      });
    }).catch(function (e) { say("findOut", e.message, true); });
  };

  $("quitBtn").onclick = function () {
    if (!confirm(t("sec.quitAsk"))) return;
    hub("quit").then(function () { say("quitOut", t("sec.ending")); })
      .catch(function (e) { say("quitOut", e.message, true); });
  };

  // Hall screen -----------------------------------------------------------------------------
  function drawSlides() {
    var box = $("slides");
    box.innerHTML = "";
    slides.forEach(function (b) {
      var div = document.createElement("div");
      div.title = b.label;
      div.innerHTML = Brackets.svg(b, $("scrTitle").value); // our own markup, names escaped inside
      box.appendChild(div);
    });
  }

  // again: a heal's post, which rejects on failure so that the programme stays owed.
  function postScreen(what, again) {
    var p = Brackets.programme(slides, screenOn, $("scrTitle").value, $("scrSub").value, parseInt($("scrInt").value, 10) || 12);
    var done = hub("screen", json(p)).then(function (d) {
      screenPosted = true;
      screenVer = d.ver;
      owe.screen = false;
      keep();
      $("scrToggle").textContent = t(screenOn ? "sec.scrOff" : "sec.scrOn");
      say("scrOut", t("sec.scrDone", what, d.ver, d.changed, d.screens));
      drawSlides();
      if (!again) poll();
    });
    return again ? done : done.catch(function (e) { say("scrOut", t("sec.failed", what, e.message), true); });
  }
  $("scrPost").onclick = function () { screenOn = true; postScreen(t("sec.progPosted")); };
  $("scrChange").onclick = function () {
    var b = Brackets.changeOne(slides);
    var r = Brackets.rounds(b);
    postScreen(t("sec.wins", b.label, r[3][0]));
  };
  $("scrToggle").onclick = function () {
    screenOn = !(screenPosted && screenOn);
    postScreen(t(screenOn ? "sec.scrIsOn" : "sec.scrIsOff"));
  };

  // Mat keys and states ---------------------------------------------------------------------
  var KEY_CHARS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
  function newKey() {
    var b = new Uint8Array(24), s = "";
    crypto.getRandomValues(b);
    for (var i = 0; i < b.length; i++) s += KEY_CHARS[b[i] & 63]; // 64 characters: no bias
    return s;
  }
  function mat() { var n = parseInt($("matN").value, 10); return n >= 1 && n <= 30 ? n : 0; }

  // The hub forgets a key 10 minutes after its last grant: renew all of ours well before that.
  function grantAll() { return hub("boardkeys", json({ keys: grants })); }
  setInterval(function () { if (Object.keys(grants).length) grantAll().catch(function () {}); }, 4 * 60 * 1000);

  function showKey() {
    var n = mat(), box = $("keyInfo");
    var keys = grants[n];
    if (!n || !keys || !info) return;
    var key = keys[keys.length - 1];
    box.innerHTML = "";
    var p = document.createElement("div");
    p.appendChild(document.createTextNode(t("sec.keyOf", n)));
    p.appendChild(document.createElement("code")).textContent = key;
    box.appendChild(p);
    hallBases().forEach(function (base, i) {
      var d = document.createElement("div");
      d.className = "refaddr";
      d.appendChild(document.createTextNode(t(i ? "sec.or" : "sec.refPhone")));
      d.appendChild(link(base + "/app/referee.html?mat=" + n + "&k=" + encodeURIComponent(key)));
      box.appendChild(d);
    });
    var tv = hallBases()[0];
    if (tv) {
      var tvl = document.createElement("div");
      tvl.appendChild(document.createTextNode(t("sec.tvBoard")));
      tvl.appendChild(link(tv + "/app/index.html?tv=1&mat=" + n));
      box.appendChild(tvl);
    }
  }
  $("matN").oninput = showKey;

  $("keyBtn").onclick = function () {
    var n = mat();
    if (!n) { say("stateOut", t("sec.badMat"), true); return; }
    var keys = (grants[n] || []).concat(newKey()).slice(-4);
    grants[n] = keys;
    keep();
    grantAll().then(function (d) { showKey(); say("stateOut", t("sec.granted", d.mats)); })
      .catch(function (e) { owe.keys = true; say("stateOut", t("sec.notGranted", e.message), true); });
  };

  $("stateBtn").onclick = function () {
    var n = mat();
    if (!n) { say("stateOut", t("sec.badMat"), true); return; }
    var st = BoardState.fresh(t("sec.bout", n), $("redName").value, $("blueName").value);
    st.red.score = parseInt($("redScore").value, 10) || 0;
    st.blue.score = parseInt($("blueScore").value, 10) || 0;
    hub("board", { query: "?mat=" + n, body: JSON.stringify(st), type: "application/json" }).then(function () {
      say("stateOut", t("sec.statePosted", n, st.red.score, st.blue.score));
      poll();
    }).catch(function (e) { say("stateOut", t("sec.notPosted", e.message), true); });
  };

  // Adverts ---------------------------------------------------------------------------------
  function adId(name) {
    var base = name.replace(/\.[^.]*$/, "").replace(/[^A-Za-z0-9_-]+/g, "-").replace(/^-+|-+$/g, "").slice(0, 40) || "file";
    var id = "ad-" + base, i = 2;
    while (uploads.some(function (u) { return u.id === id; })) id = "ad-" + base + "-" + i++;
    return id;
  }
  function drawUploads() {
    var ul = $("adList");
    ul.innerHTML = "";
    uploads.forEach(function (u) {
      var li = document.createElement("li");
      li.innerHTML = "<code></code> <span class=muted></span>";
      li.querySelector("code").textContent = u.id;
      li.querySelector("span").textContent = t("sec." + u.kind) + ", " + u.name + (u.size >= 0 ? ", " + Math.ceil(u.size / 1024) + t("sec.kib") : "");
      ul.appendChild(li);
    });
  }
  function adConfig() {
    var dur = parseInt($("adDur").value, 10) || 6;
    var mats = Math.max.apply(null, [TOURNAMENT_MATS].concat(Object.keys(grants).map(Number)));
    var sport = $("adSport").value;
    return {
      comp: { id: "sample-open", name: t("sec.comp"), sport: sport || undefined },
      lang: I18N.lang, mats: mats,
      list: uploads.map(function (u) { return { id: u.id, dur: dur, kind: u.kind, name: u.name }; })
    };
  }

  // The advert files a hub holds and the list an earlier load of this page posted: read back once
  // from the hall port (its board routes allow any origin), so that the first configuration this
  // load posts keeps them instead of removing every file.
  function adoptAds() {
    var base = hallBases()[0];
    if (adsAdopted || !base) return Promise.resolve();
    var ctrl = new AbortController(), cut = setTimeout(function () { ctrl.abort(); }, 2000);
    return fetch(base + "/board/ads.json", { cache: "no-store", signal: ctrl.signal }).then(function (r) {
      return r.ok ? r.json() : null;
    }).then(function (d) {
      adsAdopted = true;
      var cfg = d && d.cfg && typeof d.cfg === "object" ? d.cfg : null;
      var have = d && Array.isArray(d.files) ? d.files : [];
      if (!cfg) return;
      if (cfg.comp && (cfg.comp.sport === "korvel" || cfg.comp.sport === "dranmo") && !$("adSport").value) $("adSport").value = cfg.comp.sport;
      (Array.isArray(cfg.list) ? cfg.list : []).forEach(function (e) {
        if (!e || typeof e.id !== "string" || have.indexOf(e.id) < 0) return;
        if (uploads.some(function (u) { return u.id === e.id; })) return;
        uploads.push({ id: e.id, name: String(e.name || e.id), size: -1, kind: e.kind === "image" ? "image" : "video" });
      });
      drawUploads();
    }).catch(function () { /* the hall port does not answer: the list starts empty */ })
      .then(function () { clearTimeout(cut); });
  }

  function postAds() {
    return hub("ads", json(adConfig())).then(function (d) { owe.ads = false; return d; });
  }

  // A restarted hub has lost the files too: those this load uploaded are read again from disk.
  async function reupload() {
    for (var i = 0; i < uploads.length; i++) {
      var u = uploads[i];
      if (!u.file) continue;
      await hub("adfile", { query: "?id=" + encodeURIComponent(u.id), body: u.file, type: u.file.type || "application/octet-stream" });
    }
  }

  $("adUp").onclick = async function () {
    var files = Array.prototype.slice.call($("adFiles").files);
    if (!files.length) { say("adOut", t("sec.chooseFiles"), true); return; }
    for (var i = 0; i < files.length; i++) {
      var f = files[i], id = adId(f.name);
      try {
        say("adOut", t("sec.uploading", f.name));
        await hub("adfile", { query: "?id=" + encodeURIComponent(id), body: f, type: f.type || "application/octet-stream" });
        uploads.push({ id: id, name: f.name, size: f.size, kind: /^image\//.test(f.type) ? "image" : "video", file: f });
      } catch (e) {
        say("adOut", t("sec.notUploaded", f.name, e.message), true);
        drawUploads();
        return;
      }
    }
    drawUploads();
    say("adOut", t("sec.uploaded", files.length));
  };

  $("adCfg").onclick = function () {
    postAds().then(function (d) {
      say("adOut", t("sec.cfgPosted", d.have.join(", ")));
    }).catch(function (e) { owe.ads = true; say("adOut", t("sec.notPosted", e.message), true); });
  };

  $("adTest").onclick = function () {
    hub("adtest").then(function (d) {
      say("adOut", t("sec.adTestSent", d.screens));
    }).catch(function (e) { say("adOut", e.message, true); });
  };

  if (screenPosted) $("scrToggle").textContent = t(screenOn ? "sec.scrOff" : "sec.scrOn");
  drawSlides();
  poll();
}
