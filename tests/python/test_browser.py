"""The headless-Chromium harness itself: it must see what a page does wrong, or the page tests
that rely on it would pass whatever the page does. (The `browser` fixture is conftest.py's.)"""


def test_reports_console_errors_exceptions_and_outside_requests(browser, tmp_path):
    site = tmp_path / "site"
    site.mkdir()
    (site / "style.css").write_text("body { color: #222 }")
    (tmp_path / "beside.css").write_text("p { margin: 0 }")
    (site / "page.html").write_text(
        "<html><head><title>Probe</title><link rel=stylesheet href=style.css>"
        "<link rel=stylesheet href=../beside.css>"
        "<script src=https://cdn.example.invalid/lib.js></script></head><body>"
        "<img src=missing.png><script>console.error('broken', 42); console.log('only logged')</script>"
        "<script>not_defined()</script></body></html>"
    )
    page = browser.load(site / "page.html")
    # (The page loads its resources in parallel: in no particular order.)
    assert sorted(page.outside_requests) == sorted(["https://cdn.example.invalid/lib.js", (tmp_path / "beside.css").as_uri()])
    assert (site / "style.css").as_uri() in page.requests
    assert page.failed_requests == [((site / "missing.png").as_uri(), "net::ERR_FILE_NOT_FOUND")]
    assert "broken 42" in page.console_errors
    assert any("not_defined is not defined" in e for e in page.console_errors)
    assert not any("only logged" in e for e in page.console_errors)
    assert page.evaluate("document.title") == "Probe"
    page.close()

def test_a_clean_page_reports_nothing(browser, tmp_path):
    (tmp_path / "style.css").write_text("body { color: #222 }")
    (tmp_path / "index.html").write_text(
        "<html><head><title>Clean</title><link rel=stylesheet href=style.css></head>"
        "<body><p id=p>text</p><script>document.getElementById('p').dataset.ran = 'yes'</script></body></html>"
    )
    page = browser.load(tmp_path / "index.html")
    assert (page.console_errors, page.outside_requests, page.failed_requests) == ([], [], [])
    assert page.evaluate("document.getElementById('p').dataset.ran") == "yes"
    page.screenshot(tmp_path / "shot.png")
    assert (tmp_path / "shot.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
