"""The phone page and what the status record says about the APKs."""
import os
import re
import shutil

import pytest
import requests

RU_NO_APK = "<p>На ноутбуке нет файлов приложения для Android.</p>"
EN_NO_APK = "<p>No Android app files on this laptop.</p>"


def page(hub, lang=None, host=None, method="GET", path="/"):
    headers = {}
    if lang is not None:
        headers["Accept-Language"] = lang
    if host is not None:
        headers["Host"] = host
    r = requests.request(method, hub.lan_url + path, headers=headers, timeout=10)
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "text/html; charset=utf-8"
    assert r.headers["Cache-Control"] == "no-cache"
    assert r.headers["X-Content-Type-Options"] == "nosniff"
    return r.content.decode()


def put(hub, name, size=0):
    p = os.path.join(hub.apk, name)
    with open(p, "wb") as f:
        f.truncate(size)
    return p


def clear(hub):
    for n in os.listdir(hub.apk):
        p = os.path.join(hub.apk, n)
        shutil.rmtree(p) if os.path.isdir(p) else os.remove(p)


def buttons(html):
    return re.findall(r'<a class="b" href="apk/([^"]*)" download><b>([^<]*)</b><span>([^<]*)</span></a>', html)


@pytest.mark.parametrize("lang,ru", [
    (None, True), ("", True), ("ru-RU", True), ("uk-UA", True), ("kk", True), ("be", True), ("uz", True),
    ("RU", True), ("Uk-ua,en;q=0.5", True),
    ("en-US,ru;q=0.9", False), ("de", False), ("en", False), ("x-ru", False),
])
def test_language_by_the_start_of_accept_language(hub, lang, ru):
    html = page(hub, lang)
    assert f'<html lang="{"ru" if ru else "en"}">' in html
    if ru:
        assert "Программа турнира на ноутбуке секретаря" in html
        assert "Приложение для телефона" in html
        assert RU_NO_APK in html
    else:
        assert "Tournament program on the secretary’s laptop" in html
        assert "App for your phone" in html
        assert EN_NO_APK in html


@pytest.mark.parametrize("lang,texts", [
    ("ru", ["Скачивается с ноутбука по Wi-Fi зала — интернет не нужен. Выберите издание:",
            "<li>Откройте скачанный файл и разрешите установку из этого источника.</li>",
            "<li>Если браузер предупредит о файле — нажмите «Всё равно скачать» или «Сохранить».</li>",
            "<li>Рабочее место: в приложении «Рабочее место турнира» → «Сканировать QR-код» на экране главного "
            "секретаря.</li>",
            "<li>Телевизор: приложение «B&V Экран» для Android TV само найдёт этот ноутбук — экран зала с сетками "
            "или табло ковра с рекламой в паузах. На другом телевизоре или мониторе откройте в браузере адрес "
            "http://192.168.1.5:47816/tv</li>",
            "<b>iPhone</b><br>Приложение ставится с сайта ",
            "/app — для этого нужен интернет."]),
    ("en", ["Downloads from the laptop over the hall Wi-Fi — no internet needed. Choose the edition:",
            "<li>Open the downloaded file and allow installing from this source.</li>",
            "<li>If the browser warns about the file, tap “Download anyway” or “Keep”.</li>",
            "<li>Workstation: in the app, “Tournament workstation” → “Scan QR code” on the chief secretary’s "
            "screen.</li>",
            "<li>TV: the B&V Screen app for Android TV finds this laptop by itself — the hall screen with brackets "
            "or a mat scoreboard with ads between bouts. On another TV or monitor open this address in the "
            "browser: http://192.168.1.5:47816/tv</li>",
            "<b>iPhone</b><br>Install the app from ",
            "/app — this needs internet."]),
])
def test_page_texts_and_structure(hub, lang, texts):
    html = page(hub, lang, host="192.168.1.5:47816")
    for t in texts:
        assert t in html
    assert html.startswith("<!DOCTYPE html>")
    assert '<meta charset="utf-8">' in html
    assert '<meta name="viewport" content="width=device-width, initial-scale=1">' in html
    assert "<title>Brimvale</title>" in html
    assert '<img src="logo.png" width="48" height="48"' in html
    assert "<b>Brimvale</b>" in html
    # The parts come in their order: top bar, heading, buttons, steps, iPhone note.
    order = [html.index(s) for s in ["logo.png", "<h1>", "<p>", "<ol>", "<b>iPhone</b>"]]
    assert order == sorted(order)
    assert html.count("<li>") == 4
    assert 'href="http' not in html, "the TV address is text, not a link"


def test_buttons_choice_order_sizes_and_escaping(hub):
    put(hub, "z-ekran-1.apk", 60000)
    put(hub, "m-roditel.apk", 12345678)
    put(hub, "b-turnir.apk", 2000000)
    put(hub, "a-turnir.apk", 1)
    put(hub, "o'k&-trener.apk", 149999)
    put(hub, "x-turnir.APK", 5)
    put(hub, "turnir.apk", 5)
    os.makedirs(os.path.join(hub.apk, "0-turnir.apk"))
    html = page(hub, "ru")
    assert buttons(html) == [
        ("a-turnir.apk", "Турнир", "взвешивание и ковры турнира · Android · 0.0 МБ"),
        ("o&#39;k&amp;-trener.apk", "Тренер", "Android · 0.1 МБ"),
        ("m-roditel.apk", "Родитель", "Android · 12.3 МБ"),
        ("z-ekran-1.apk", "B&amp;V Экран", "экран зала и табло ковров · Android TV · Android · 0.1 МБ"),
    ]
    assert RU_NO_APK not in html
    assert ('<a class="b" href="apk/m-roditel.apk" download><b>Родитель</b><span>Android · 12.3 МБ</span></a>'
            in html)
    en = page(hub, "en")
    assert buttons(en)[0] == ("a-turnir.apk", "Tournament", "weigh-in and mats · Android · 0.0 MB")
    assert buttons(en)[3] == ("z-ekran-1.apk", "B&amp;V Screen",
                              "hall screen and mat scoreboards · Android TV · Android · 0.1 MB")
    assert [b[1] for b in buttons(en)] == ["Tournament", "Coach", "Parent", "B&amp;V Screen"]
    assert hub.info()["apk"] == [{}, {}, {}, {}]
    # The links lead to the download route.
    r = requests.get(hub.lan_url + "/apk/m-roditel.apk", timeout=10)
    assert (r.status_code, len(r.content)) == (200, 12345678)


def test_one_file_for_two_kinds_and_fresh_listing(hub):
    assert hub.info()["apk"] is None
    put(hub, "p-turnir-ekran.apk", 300000)
    html = page(hub, "en")
    assert [(b[0], b[1]) for b in buttons(html)] == [("p-turnir-ekran.apk", "Tournament"),
                                                     ("p-turnir-ekran.apk", "B&amp;V Screen")]
    assert hub.info()["apk"] == [{}, {}]
    clear(hub)
    assert EN_NO_APK in page(hub, "en"), "nothing is cached"
    assert hub.info()["apk"] is None


def test_missing_apk_folder_still_serves_the_page(hub):
    shutil.rmtree(hub.apk)
    assert RU_NO_APK in page(hub)
    assert hub.info()["apk"] is None


def test_tv_address_is_escaped(hub):
    html = page(hub, "en", host="a\"b'<c>&d:1")
    assert "http://a&#34;b&#39;&lt;c&gt;&amp;d:1/tv</li>" in html


@pytest.mark.parametrize("method,path", [("POST", "/"), ("PUT", "/index.html"), ("DELETE", "//")])
def test_every_method_same_page(hub, method, path):
    assert page(hub, "en", method=method, path=path) == page(hub, "en")
