// The fixed texts of the help screen and its sub-screens, as rows of readable UTF-8 (converted to
// code page 437 where they are written). The boards, numbers and people named here are made up.
#pragma once

#include <array>
#include <string_view>

namespace help_texts {

// A line of the help screen: written centred on its row in its colours.
struct CenteredLine {
    int row;
    int fg;
    int bg;
    std::string_view text;
};

// The help screen after its title box, in the order of painting.
inline constexpr std::array<CenteredLine, 23> kHelpLines{{
    {1, 15, 1, " PODAFILA 1994 Versión 1.0 [Morva-2] - Compilación: 29/09/94 "},
    {2, 15, 1, "Recorta archivos de texto a sus últimas líneas, a mano o desde cron"},
    {3, 15, 1, " Edición para Linux - Programa de libre distribución "},
    {5, 15, 3, " ¿Qué hace PODAFILA? "},
    {6, 7, 0, "Este programa tiene como finalidad única la de conservar las últimas n líneas"},
    {7, 7, 0, "de un archivo de texto común y silvestre. Se llama PODAFILA precisamente porque"},
    {8, 7, 0, "es ideal para recortar automáticamente (mediante procesos batch) esos archivos"},
    {9, 7, 0, "de LOG que crecen eternamente. Hay programas más sofisticados que hacen la"},
    {10, 7, 0, "misma cosa, pero no todos hacen Wacka-Wacka como este nuevo PODAFILA."},
    {11, 15, 3, " Parámetros disponibles "},
    {12, 15, 4, "┌─────────────────────────────┬──────────┬────────────────────────────────┐"},
    {13, 15, 4, "│ Parámetro ▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒ │ Tipo ▒▒▒ │ Descripción ▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒ │"},
    {14, 15, 4, "├─────────────────────────────┼──────────┼────────────────────────────────┤"},
    {15, 15, 4, "│ /A=[archivo]            <*> │ Caracter │ Nombre del archivo a procesar  │"},
    {16, 15, 4, "│ /L=[cantidad de líneas] <*> │ Numérico │ Cantidad de líneas a conservar │"},
    {17, 15, 4, "└─────────────────────────────┴──────────┴────────────────────────────────┘"},
    {18, 12, 0, "<*> Ambos parámetros son requeridos para que el programa trabaje."},
    {19, 15, 2, "╔═════════════════════════════════════════╗"},
    {20, 15, 2, "║ PODAFILA /A=C:\\FD\\FD.LOG /L=5000        ║"},
    {21, 15, 2, "║ PODAFILA /A=PEPE.TXT /L=100 /X          ║"},
    {22, 15, 2, "║ PODAFILA /A=*.LOG /L=2000 /CARACTER=176 ║"},
    {23, 15, 2, "╚═════════════════════════════════════════╝"},
    // The example box's title goes over its top border, so it comes after the box.
    {19, 15, 1, " Ejemplos "},
}};

// The two menu lines at the foot of the help screen, black on light grey.
inline constexpr std::string_view kMenuLine1 =
    " [C] Faro Sur BBS - [N] Nodo Norte BBS - [B] BetaTeam de PODAFILA ";
inline constexpr std::string_view kMenuLine2 =
    " [?] Más switches superficiales  -  [ANY] Salir del programa ";

// The cosmetic switches, written over the switch table from row 12 on.
inline constexpr int kExtraSwitchesFirstRow = 12;
inline constexpr std::array<std::string_view, 7> kExtraSwitches{{
    "┌────────────────────┬──────────┬───────────────────────────────────────────┐",
    "│ Parámetros extra ▒ │ Tipo ▒▒▒ │ Descripción ▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒▒ │",
    "├────────────────────┼──────────┼───────────────────────────────────────────┤",
    "│ /X                 │ Ninguno  │ Estilo NU (sin borrar la pantalla)        │",
    "│ /CARACTER=[1..255] │ Numérico │ Código ASCII del caracter de fondo        │",
    "│ /FONDO=[1..255]    │ Numérico │ Código de color para el caracter de fondo │",
    "└────────────────────┴──────────┴───────────────────────────────────────────┘",
}};

// The thanks to the tester.
inline constexpr std::string_view kTesterTitle =
    "Unico BetaTester de esta nueva reedición de PODAFILA";
inline constexpr std::string_view kTesterName = "Zutano de Tal";
inline constexpr std::string_view kTesterLine1 = "quien aportó brillantes ideas";
inline constexpr std::string_view kTesterLine2 = "ya incorporadas al programa";

// Board C: a lighthouse over the sea, then the board's name in block letters.
inline constexpr std::array<std::string_view, 11> kBoardCDrawing{{
    "                                  /\\                                 ",
    "                                 /__\\          .   *        .        ",
    "         *          .           |[##]|   ===---                      ",
    "               .                 |  |   =====----      *             ",
    "     .                     *     |__|    ===---              .       ",
    "                                 |  |                                ",
    "  ~~~~~~~~~~~~~~~~~~~~~~~~~~    /____\\    ~~~~~~~~~~~~~~~~~~~~~~~~   ",
    " ~~~~~    ~~~~~~~~~~~~     ~~~~/______\\~~~~~   ~~~~~~~~~~   ~~~~~~   ",
    "   ~~~~~~~~~    ~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~   ~~~~~~~~~~     ",
    "       ~~~~~~~~~~~~~~   ~~~~~~~~~~~~~~~~~~~~   ~~~~~~~~~~~~~~        ",
    "              ~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~             ",
}};
// "FARO SUR"; the third line ends where "BBS" follows it.
inline constexpr std::array<std::string_view, 3> kBoardCLetters{{
    "          █▀▀▀▀   ▄▀▀▀▄   █▀▀▀▄   ▄▀▀▀▄      ▄▀▀▀▀   █   █   █▀▀▀▄",
    "          █▀▀▀    █▄▄▄█   █▄▄▄▀   █   █       ▀▀▀▄   █   █   █▄▄▄▀",
    "          ▀       ▀   ▀   ▀   ▀    ▀▀▀       ▀▀▀▀     ▀▀▀    ▀   ▀",
}};
inline constexpr std::string_view kBoardCPhone = "(555) 010-0123";
inline constexpr std::string_view kBoardCHours =
    "          Horario: Todos los días, las 24 horas, los 365 días del año";
inline constexpr std::string_view kBoardCModem = "Modemex 1414 v.32bis a 14400 bps";
inline constexpr std::string_view kBoardCFocus = "          Especialidad: Bardo";
inline constexpr std::string_view kBoardCOperator = "Mengano de Tal";

// Board N: a framed block in black on light grey, then its description.
inline constexpr std::array<std::string_view, 12> kBoardNBlock{{
    "╔══════════════════════════════════════════════════════════╗",
    "║            >>>>>  N O D O   N O R T E  <<<<<<            ║",
    "║                  en línea las 24 horas                   ║",
    "║                                                          ║",
    "║ (555) 010-0141 : 1200 a 14400 v.32bis, 14400 Modemex     ║",
    "║ (555) 010-0142 : 1200 a 14400 v.32bis, 14400 Modemex     ║",
    "║ (555) 010-0143 : 1200 a 14400 v.32bis, 16800 Ficticia HS ║",
    "║ (555) 010-0144 : 1200 a 14400 v.32bis, 16800 Ficticia HS ║",
    "║ (555) 010-0145 : 1200 a 14400 v.32bis, 19200 Inventel FX ║",
    "║ (555) 010-0146 : 1200 a 14400 v.32bis, 28800 Inventel FX ║",
    "║ (555) 010-0147 : 1200 a 14400 v.32bis, 28800 Inventel FX ║",
    "╚══════════════════════════════════════════════════════════╝",
}};
inline constexpr std::array<std::string_view, 3> kBoardNDescription{{
    "Un BBS dedicado a la distribución de shareware, freeware, software de dominio",
    "público. Participa con más de 400 áreas de mensajes y más de 500,000 mensajes",
    "activos, en 7 redes internacionales y locales.",
}};
inline constexpr std::string_view kBoardNOperator = "Fulano de Tal";

} // namespace help_texts
