// clavimo: start-up and the main loop. Opens the window, serves clients one cycle after
// another, and after the last one keeps the window up until the user closes it.
#include "gfx.h"
#include "net.h"
#include "window.h"

int main() {
    initwindow(768, 600, "Clavimo - Rondeth - 2016", 0, 0, false, true);
    setbkcolor(LIGHTGRAY);
    hide_console();
    cleardevice();
    outtextxy(getmaxx() / 2 - 100, getmaxy() / 2 - 10, "In attesa di connessione...");
    while (serve_client() == ServeOutcome::Restart) {
    }
    win_fine();
    idle_until_window_closes();
}
