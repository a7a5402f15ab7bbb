// texts: every word the window shows, and the line a refused byte also prints on standard
// output. The window speaks Italian; its texts stay as they are because learners' programs,
// graders and the tests look for them (the error line, the window's title). The diagnostics'
// own messages stay with the calls that report them.
//
// | name                 | where it appears                                                 |
// |----------------------|------------------------------------------------------------------|
// | WINDOW_TITLE         | the window's title bar                                           |
// | WAITING_TEXT         | the middle of the light grey screen until the first client comes |
// | TITLE_TEXT           | the top left corner of the scene                                 |
// | CREDIT_TEXT          | the bottom left of the scene, in the cabin's columns             |
// | PARALLEL_CAPTION     | above the eight LEDs                                             |
// | HEADER_CAPTION       | above the 40-pin header                                          |
// | GPIO_LABEL_FORMAT    | beside each pin that carries a GPIO line, with its number        |
// | GROUND_CAPTION       | beside the ground floor of the shaft (the others are numbers)    |
// | INVALID_VALUE_TEXT   | in the window and as a line on standard output, for a byte that  |
// |                      | is no single step of the motor                                   |
#pragma once

inline constexpr const char *WINDOW_TITLE = "Clavimo - Rondeth - 2016";
inline constexpr const char *WAITING_TEXT = "In attesa di connessione...";
inline constexpr const char *TITLE_TEXT = "Clavimo";
inline constexpr const char *CREDIT_TEXT = "Rondeth - 2016 (modifiche 2026 by Welmo)";
inline constexpr const char *PARALLEL_CAPTION = "Parallela";
inline constexpr const char *HEADER_CAPTION = "Raspberry";
inline constexpr const char *GPIO_LABEL_FORMAT = "GPIO %d";
inline constexpr const char *GROUND_CAPTION = "TERRA";
inline constexpr const char *INVALID_VALUE_TEXT = "Errore: valore in input non valido!";
