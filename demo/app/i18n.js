// The sample pages' language and texts. The language follows the browser the way the hub's own
// pages choose theirs: the first of the browser's languages, Russian for ru and for the languages
// of the hall's neighbours whose users read Russian (kk, uz, be, uk), English for every other one;
// a browser that names none gets Russian. Markup carries data-t (text), data-tp (placeholder),
// data-tt (title) and data-tv (value) with a key of the table; scripts call I18N.t(key, ...).
"use strict";
var I18N = (function () {
  var first = (navigator.languages && navigator.languages[0]) || navigator.language || "";
  var code = String(first).toLowerCase() || "ru";
  var lang = /^(ru|kk|uz|be|uk)/.test(code) ? "ru" : "en";
  document.documentElement.lang = lang;

  var T = {
    en: {
      // shared
      sample: "SAMPLE", sampleApp: "SAMPLE APP",
      h: " h ", min: " min ", s: " s",
      red: "Red", blue: "Blue", adv: "adv", pen: "pen",
      winner: function (n) { return "Winner: " + n; },

      // the secretary's page
      "sec.title": "Brimvale — sample app",
      "sec.h1": "Brimvale hub", "sec.sub": "Chief secretary — the hub on this computer",
      "sec.hall": "Hall network", "sec.lan": "Hall server", "sec.port": "Hall port",
      "sec.addrNote": "Addresses, best first. Phones open the first one that works:",
      "sec.this": "This hub", "sec.ver": "Version", "sec.up": "Running for", "sec.subs": "Relay subscribers",
      "sec.screens": "Hall screens", "sec.screenVer": "Screen programme version", "sec.apk": "Android apps offered",
      "sec.who": "Identity", "sec.auto": "Start with the session",
      "sec.boards": "Mat boards", "sec.thMat": "Mat", "sec.thState": "State", "sec.thAge": "Age", "sec.thScreens": "Screens",
      "sec.deny": "Last refused score",
      "sec.identity": "Identity of this computer", "sec.noRole": "no role", "sec.roleHub": "chief secretary (hub)",
      "sec.roleMat": "mat laptop", "sec.matTitle": "mat", "sec.name": "name", "sec.save": "Save",
      "sec.others": "Other hubs", "sec.find": "Find other hubs",
      "sec.screen": "Hall screen", "sec.scrTitle": "Brimvale Open — sample tournament", "sec.scrSub": "Brackets of the day",
      "sec.seconds": "seconds", "sec.scrPost": "Post sample programme", "sec.scrChange": "Change one result",
      "sec.scrOff": "Switch off", "sec.scrOn": "Switch on",
      "sec.scrNone": "The hall screen shows nothing until a programme is posted.", "sec.scrOpen": "Open the hall screen:",
      "sec.mats": "Mats: keys and scores", "sec.mat": "Mat", "sec.keyBtn": "Grant a new key",
      "sec.keyNote": "A referee's phone scores with a key of its mat; keys granted here are renewed while this page is open, and given again when the hub restarts.",
      "sec.vs": "vs", "sec.stateBtn": "Post state",
      "sec.ads": "Adverts", "sec.sport": "Sport", "sec.bothIntros": "both intros", "sec.adDur": "seconds each",
      "sec.upload": "Upload", "sec.adCfg": "Post advert configuration", "sec.adTest": "Advert test",
      "sec.hub": "Hub", "sec.quitNote": "Ends the hub on this computer; phones, televisions and the hall screen lose it.",
      "sec.quit": "Quit the hub",
      "sec.foot1": "A sample of the tournament app: it drives the hub through ",
      "sec.foot2": " on this computer and the hall routes on the hall port.",
      "sec.serving": "serving", "sec.notServing": "not serving", "sec.on": "on", "sec.off": "off",
      "sec.none": "none", "sec.notSet": "not set", "sec.chief": "chief secretary",
      "sec.matLaptop": function (n) { return "mat " + n + " laptop"; },
      "sec.noIp": "No hall address found: join the hall's Wi-Fi or network.",
      "sec.best": " (best)", "sec.phonePage": "phone page ",
      "sec.tvLine": function (tv, scr) { return "TV menu " + tv + " · hall screen " + scr; },
      "sec.posted": "posted", "sec.ago": function (t) { return t + " ago"; },
      "sec.noBoards": "No mat has a state or a screen yet.",
      "sec.denied": function (n, mat, ago) { return n + " refused; last on mat " + mat + ", " + ago + " ago"; },
      "sec.noHub": function (e) { return "The hub on this computer does not answer (" + e + "). This page works only at the app address the hub printed, on the computer that runs it."; },
      "sec.saved": function (w) { return "Saved: " + w; }, "sec.notSaved": function (e) { return "Not saved: " + e; },
      "sec.autoFail": function (e) { return "Could not switch: " + e; },
      "sec.autoIs": function (on) { return "Autostart is " + (on ? "on" : "off") + "."; },
      "sec.searching": "Searching the hall network…", "sec.found": function (n) { return n + " found"; },
      "sec.noneFound": "No other hub answered.",
      "sec.quitAsk": "Quit the hub? Phones, televisions and the hall screen lose it until it starts again.",
      "sec.ending": "The hub is ending. Start it again with bash scripts/run.sh.",
      "sec.progPosted": "Programme posted", "sec.wins": function (label, who) { return label + ": " + who + " wins the final"; },
      "sec.scrIsOn": "Hall screen on", "sec.scrIsOff": "Hall screen off",
      "sec.scrDone": function (what, v, c, s) { return what + ": version " + v + ", " + c + " slide(s) sent again, " + s + " screen(s) watching."; },
      "sec.failed": function (what, e) { return what + " failed: " + e; },
      "sec.keyOf": function (n) { return "Key of mat " + n + ": "; },
      "sec.refPhone": "Referee's phone: ", "sec.or": "or ", "sec.tvBoard": "Scoreboard television: ",
      "sec.badMat": "A mat is a number from 1 to 30.",
      "sec.granted": function (n) { return "Key granted; " + n + " mat(s) hold keys."; },
      "sec.notGranted": function (e) { return "Key not granted: " + e; },
      "sec.bout": function (n) { return "Mat " + n + " · sample bout"; },
      "sec.statePosted": function (n, r, b) { return "Mat " + n + ": " + r + " – " + b + " posted."; },
      "sec.notPosted": function (e) { return "Not posted: " + e; },
      "sec.image": "image", "sec.video": "video", "sec.kib": " KiB",
      "sec.chooseFiles": "Choose video or picture files first.",
      "sec.uploading": function (f) { return "Uploading " + f + "…"; },
      "sec.notUploaded": function (f, e) { return f + " not uploaded: " + e; },
      "sec.uploaded": function (n) { return n + " file(s) uploaded. Post the advert configuration so the screens play them."; },
      "sec.cfgPosted": function (have) { return "Configuration posted; the hub keeps " + (have || "no advert files") + "."; },
      "sec.adTestSent": function (n) { return "Advert test sent to " + n + " mat scoreboard(s)."; },
      "sec.comp": "Brimvale Open (sample)",
      "sec.healed": "The hub restarted; keys, hall screen and adverts given again.",
      "sec.healing": "The hub restarted; giving it keys, hall screen and adverts again…",

      // the hall screen's sample brackets
      "br.m63": "Men −63 kg", "br.m70": "Men −70 kg", "br.w57": "Women −57 kg", "br.w63": "Women −63 kg",
      "br.cols": ["Quarter-finals", "Semi-finals", "Final", "Champion"],
      "br.sub": function (mat) { return " · mat " + mat + " · sample bracket"; },

      // the mat scoreboard
      "tv.title": function (n) { return "Mat " + n + " · Brimvale sample"; },
      "tv.mat": function (n) { return "MAT " + n; },
      "tv.connecting": "Connecting…",
      "tv.noMat": "No mat chosen: open this page as index.html?tv=1&mat=N with N from 1 to 30.",
      "tv.waiting": function (n) { return "Waiting for the first score of mat " + n + "…"; },
      "tv.raw": function (n, t) { return "Mat " + n + " state: " + t; },
      "tv.connected": "connected", "tv.reconnecting": "reconnecting",
      "tv.updated": function (age) { return "updated " + age; },
      "age.now": "just now", "age.s": function (n) { return n + " s ago"; },
      "age.min": function (n) { return n + " min ago"; }, "age.h": function (n) { return n + " h ago"; },

      // the referee's phone
      "ref.title": "Referee — Brimvale sample",
      "ref.mat": function (n) { return "Mat " + n; },
      "ref.scoring": "Referee's scoring", "ref.redName": "red name", "ref.blueName": "blue name", "ref.win": "win",
      "ref.start": "Start clock", "ref.stop": "Stop clock", "ref.new": "New bout",
      "ref.newAsk": function (n) { return "Start a new bout on mat " + n + "?"; },
      "ref.noKey": "This address lacks its mat or key: open the referee address shown on the secretary's page.",
      "ref.ready": "Ready",
      "ref.readyMore": function (n) { return "Mat " + n + ": every button sends the score at once."; },
      "ref.sent": "Sent",
      "ref.sentMore": function (r, b, at) { return "The screens have " + r + " – " + b + " (" + at + ")."; },
      "ref.pending": "Not sent yet",
      "ref.pendingMore": function (r, b) { return "The phone keeps " + r + " – " + b + " and sends it by itself as soon as the hub answers. Do not press again."; },
      "ref.refused": "Key refused — ask the secretary for a new key",
      "ref.refusedMore": function (n) { return "The hub does not take this key for mat " + n + ". The phone keeps the score and tries again every 5 s."; }
    },
    ru: {
      sample: "ПРИМЕР", sampleApp: "ПРИМЕР",
      h: " ч ", min: " мин ", s: " с",
      red: "Красный", blue: "Синий", adv: "преим.", pen: "штраф",
      winner: function (n) { return "Победитель: " + n; },

      "sec.title": "Brimvale — пример приложения",
      "sec.h1": "Хаб Brimvale", "sec.sub": "Главный секретарь — хаб на этом компьютере",
      "sec.hall": "Сеть зала", "sec.lan": "Сервер зала", "sec.port": "Порт зала",
      "sec.addrNote": "Адреса, лучший первым. Телефоны открывают первый, который работает:",
      "sec.this": "Этот хаб", "sec.ver": "Версия", "sec.up": "Работает", "sec.subs": "Подписчики ретранслятора",
      "sec.screens": "Экраны зала", "sec.screenVer": "Версия программы экрана", "sec.apk": "Приложения для Android",
      "sec.who": "Роль", "sec.auto": "Запуск при входе в систему",
      "sec.boards": "Табло ковров", "sec.thMat": "Ковёр", "sec.thState": "Счёт", "sec.thAge": "Давность", "sec.thScreens": "Экраны",
      "sec.deny": "Последний отказ в счёте",
      "sec.identity": "Роль этого компьютера", "sec.noRole": "без роли", "sec.roleHub": "главный секретарь (хаб)",
      "sec.roleMat": "ноутбук ковра", "sec.matTitle": "ковёр", "sec.name": "имя", "sec.save": "Сохранить",
      "sec.others": "Другие хабы", "sec.find": "Найти другие хабы",
      "sec.screen": "Экран зала", "sec.scrTitle": "Brimvale Open — пример турнира", "sec.scrSub": "Сетки дня",
      "sec.seconds": "секунд", "sec.scrPost": "Отправить пример программы", "sec.scrChange": "Изменить один результат",
      "sec.scrOff": "Выключить", "sec.scrOn": "Включить",
      "sec.scrNone": "Экран зала ничего не показывает, пока не отправлена программа.", "sec.scrOpen": "Открыть экран зала:",
      "sec.mats": "Ковры: ключи и счёт", "sec.mat": "Ковёр", "sec.keyBtn": "Выдать новый ключ",
      "sec.keyNote": "Телефон судьи ставит счёт с ключом своего ковра; выданные здесь ключи продлеваются, пока эта страница открыта, и передаются снова после перезапуска хаба.",
      "sec.vs": "—", "sec.stateBtn": "Отправить счёт",
      "sec.ads": "Реклама", "sec.sport": "Вид спорта", "sec.bothIntros": "обе заставки", "sec.adDur": "секунд на файл",
      "sec.upload": "Загрузить", "sec.adCfg": "Отправить настройки рекламы", "sec.adTest": "Проверка рекламы",
      "sec.hub": "Хаб", "sec.quitNote": "Завершает хаб на этом компьютере; телефоны, телевизоры и экран зала теряют связь с ним.",
      "sec.quit": "Завершить хаб",
      "sec.foot1": "Пример программы турнира: он управляет хабом через ",
      "sec.foot2": " на этом компьютере и адреса сети зала на порту зала.",
      "sec.serving": "работает", "sec.notServing": "не работает", "sec.on": "вкл.", "sec.off": "выкл.",
      "sec.none": "нет", "sec.notSet": "не задана", "sec.chief": "главный секретарь",
      "sec.matLaptop": function (n) { return "ноутбук ковра " + n; },
      "sec.noIp": "Адрес в сети зала не найден: подключитесь к Wi-Fi или сети зала.",
      "sec.best": " (лучший)", "sec.phonePage": "страница для телефонов ",
      "sec.tvLine": function (tv, scr) { return "меню телевизора " + tv + " · экран зала " + scr; },
      "sec.posted": "есть", "sec.ago": function (t) { return t + " назад"; },
      "sec.noBoards": "Ни у одного ковра ещё нет счёта или экрана.",
      "sec.denied": function (n, mat, ago) { return "отказов: " + n + "; последний — ковёр " + mat + ", " + ago + " назад"; },
      "sec.noHub": function (e) { return "Хаб на этом компьютере не отвечает (" + e + "). Эта страница работает только по адресу приложения, который напечатал хаб, на компьютере, где он запущен."; },
      "sec.saved": function (w) { return "Сохранено: " + w; }, "sec.notSaved": function (e) { return "Не сохранено: " + e; },
      "sec.autoFail": function (e) { return "Не удалось переключить: " + e; },
      "sec.autoIs": function (on) { return "Автозапуск " + (on ? "включён" : "выключен") + "."; },
      "sec.searching": "Ищу в сети зала…", "sec.found": function (n) { return "найдено: " + n; },
      "sec.noneFound": "Другие хабы не ответили.",
      "sec.quitAsk": "Завершить хаб? Телефоны, телевизоры и экран зала потеряют его, пока он не запустится снова.",
      "sec.ending": "Хаб завершается. Запустите его снова: bash scripts/run.sh.",
      "sec.progPosted": "Программа отправлена", "sec.wins": function (label, who) { return label + ": финал выигрывает " + who; },
      "sec.scrIsOn": "Экран зала включён", "sec.scrIsOff": "Экран зала выключен",
      "sec.scrDone": function (what, v, c, s) { return what + ": версия " + v + ", слайдов отправлено заново: " + c + ", экранов смотрят: " + s + "."; },
      "sec.failed": function (what, e) { return what + " — не удалось: " + e; },
      "sec.keyOf": function (n) { return "Ключ ковра " + n + ": "; },
      "sec.refPhone": "Телефон судьи: ", "sec.or": "или ", "sec.tvBoard": "Телевизор с табло: ",
      "sec.badMat": "Ковёр — это число от 1 до 30.",
      "sec.granted": function (n) { return "Ключ выдан; ковров с ключами: " + n + "."; },
      "sec.notGranted": function (e) { return "Ключ не выдан: " + e; },
      "sec.bout": function (n) { return "Ковёр " + n + " · пример схватки"; },
      "sec.statePosted": function (n, r, b) { return "Ковёр " + n + ": " + r + " – " + b + " отправлено."; },
      "sec.notPosted": function (e) { return "Не отправлено: " + e; },
      "sec.image": "картинка", "sec.video": "видео", "sec.kib": " КиБ",
      "sec.chooseFiles": "Сначала выберите видео или картинки.",
      "sec.uploading": function (f) { return "Загружаю " + f + "…"; },
      "sec.notUploaded": function (f, e) { return f + " не загружен: " + e; },
      "sec.uploaded": function (n) { return "Загружено файлов: " + n + ". Отправьте настройки рекламы, чтобы экраны их показывали."; },
      "sec.cfgPosted": function (have) { return "Настройки отправлены; на хабе " + (have ? "файлы " + have : "нет файлов рекламы") + "."; },
      "sec.adTestSent": function (n) { return "Проверка рекламы отправлена на табло ковров: " + n + "."; },
      "sec.comp": "Brimvale Open (пример)",
      "sec.healed": "Хаб перезапустился; ключи, экран зала и реклама переданы снова.",
      "sec.healing": "Хаб перезапустился; передаю снова ключи, экран зала и рекламу…",

      "br.m63": "Мужчины −63 кг", "br.m70": "Мужчины −70 кг", "br.w57": "Женщины −57 кг", "br.w63": "Женщины −63 кг",
      "br.cols": ["Четвертьфиналы", "Полуфиналы", "Финал", "Победитель"],
      "br.sub": function (mat) { return " · ковёр " + mat + " · пример сетки"; },

      "tv.title": function (n) { return "Ковёр " + n + " · пример Brimvale"; },
      "tv.mat": function (n) { return "КОВЁР " + n; },
      "tv.connecting": "Подключаюсь…",
      "tv.noMat": "Ковёр не выбран: откройте эту страницу как index.html?tv=1&mat=N, где N от 1 до 30.",
      "tv.waiting": function (n) { return "Жду первый счёт ковра " + n + "…"; },
      "tv.raw": function (n, t) { return "Ковёр " + n + ", состояние: " + t; },
      "tv.connected": "на связи", "tv.reconnecting": "переподключаюсь",
      "tv.updated": function (age) { return "обновлено " + age; },
      "age.now": "только что", "age.s": function (n) { return n + " с назад"; },
      "age.min": function (n) { return n + " мин назад"; }, "age.h": function (n) { return n + " ч назад"; },

      "ref.title": "Судья — пример Brimvale",
      "ref.mat": function (n) { return "Ковёр " + n; },
      "ref.scoring": "Счёт судьи", "ref.redName": "имя красного", "ref.blueName": "имя синего", "ref.win": "победа",
      "ref.start": "Пустить время", "ref.stop": "Остановить время", "ref.new": "Новая схватка",
      "ref.newAsk": function (n) { return "Начать новую схватку на ковре " + n + "?"; },
      "ref.noKey": "В этом адресе нет ковра или ключа: откройте адрес для судьи со страницы секретаря.",
      "ref.ready": "Готово",
      "ref.readyMore": function (n) { return "Ковёр " + n + ": каждая кнопка сразу отправляет счёт."; },
      "ref.sent": "Отправлено",
      "ref.sentMore": function (r, b, at) { return "На экранах " + r + " – " + b + " (" + at + ")."; },
      "ref.pending": "Ещё не отправлено",
      "ref.pendingMore": function (r, b) { return "Телефон хранит счёт " + r + " – " + b + " и отправит его сам, как только хаб ответит. Нажимать ещё раз не нужно."; },
      "ref.refused": "Ключ не принят — попросите у секретаря новый ключ",
      "ref.refusedMore": function (n) { return "Хаб не принимает этот ключ для ковра " + n + ". Телефон хранит счёт и пробует снова каждые 5 с."; }
    }
  };

  var table = T[lang];
  function t(key) {
    var v = table[key];
    if (v === undefined) v = T.en[key];
    if (v === undefined) return key;
    return typeof v === "function" ? v.apply(null, Array.prototype.slice.call(arguments, 1)) : v;
  }

  // The static texts of a page's markup.
  function apply(root) {
    root = root || document;
    root.querySelectorAll("[data-t]").forEach(function (el) { el.textContent = t(el.dataset.t); });
    root.querySelectorAll("[data-tp]").forEach(function (el) { el.placeholder = t(el.dataset.tp); });
    root.querySelectorAll("[data-tt]").forEach(function (el) { el.title = t(el.dataset.tt); });
    root.querySelectorAll("[data-ta]").forEach(function (el) { el.setAttribute("aria-label", t(el.dataset.ta)); });
    root.querySelectorAll("[data-tv]").forEach(function (el) { el.value = t(el.dataset.tv); });
  }

  return { lang: lang, t: t, apply: apply, texts: T };
})();
