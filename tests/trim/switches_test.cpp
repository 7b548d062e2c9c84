#include "trim/switches.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/system/arguments.h"
#include "platform/system/cp437.h"
#include "tests/support/test_files.h"
#include "tests/support/test_platform.h"

TEST(Switches, UpperCasedChangesOnlyAToZ) {
    EXPECT_EQ(UpperCased(Cp437("/a=log.txt ñandú Ünd {z}")), Cp437("/A=LOG.TXT ñANDú ÜND {Z}"));
    EXPECT_EQ(UpperCased(""), "");
}

TEST(Switches, SwitchTextTakesTheValueOfTheLastArgumentStartingWithTheName) {
    struct Case {
        std::vector<std::string> args;
        std::string name;
        std::string value;
    };
    const Case cases[] = {
        {{}, "/A=", ""},                                  // no arguments
        {{"/a=log.txt"}, "/A=", "LOG.TXT"},               // upper case, either way round
        {{"/A=log.txt"}, "/a=", "LOG.TXT"},               // the name is upper-cased too
        {{"/A=ONE.LOG", "/A=TWO.LOG"}, "/A=", "TWO.LOG"}, // the last match wins
        {{"/A=ONE.LOG", "/L=5"}, "/A=", "ONE.LOG"},       // others are ignored
        {{"/A="}, "/A=", ""},                             // empty value
        {{"/A=X", "/A="}, "/A=", ""},                     // an empty last match wins as well
        {{"X/A=Y.LOG"}, "/A=", ""},                       // only at the start of an argument
        {{"/A=/srv/l=1/x.log", "/L=1"}, "/L=", "1"},      // a path holds no switch
        {{"/L=1", "/A=/srv/l=1/x.log"}, "/L=", "1"},
        {{"/L=10"}, "/A=", ""},                           // not there
        {{"/A"}, "/A=", ""},                              // shorter than the name
        {{Cp437("/A=año.log")}, "/A=", Cp437("AñO.LOG")}, // CP437 letters stay
        {{"/CARACTER=176"}, "/caracter=", "176"},
    };
    for (const Case& c : cases) {
        StartTestPlatform();
        SetArguments(c.args);
        EXPECT_EQ(SwitchText(c.name), c.value) << Joined(c.args) << " " << c.name;
    }
    // The letters as typed, for the names looked up on disk.
    SetArguments({"/a=Logs/App.log"});
    EXPECT_EQ(SwitchTextAsTyped("/A="), "Logs/App.log");
    EXPECT_EQ(SwitchText("/A="), "LOGS/APP.LOG");
}

TEST(Switches, SwitchPresentNeedsTheWholeArgument) {
    struct Case {
        std::vector<std::string> args;
        bool present;
    };
    const Case cases[] = {
        {{}, false},            // no arguments
        {{"/X"}, true},         //
        {{"/x"}, true},         // lower case counts
        {{"/X1"}, false},       // longer arguments do not
        {{"/XX"}, false},       //
        {{"/X=1"}, false},      //
        {{"A/X"}, false},       // nor ones holding it inside
        {{"/A=B", "/x"}, true}, // any position
        {{"/x", "/A=B"}, true}, // a later argument does not undo it
    };
    for (const Case& c : cases) {
        StartTestPlatform();
        SetArguments(c.args);
        EXPECT_EQ(SwitchPresent("/X"), c.present) << Joined(c.args);
    }
}

TEST(Switches, SwitchNumberReadsSigned32BitDecimalAndHexadecimal) {
    struct Case {
        std::vector<std::string> args;
        int32_t value;
    };
    const Case cases[] = {
        {{}, 0},                           // absent
        {{"/L="}, 0},                      // empty
        {{"/L=250"}, 250},                 //
        {{"/L=+7"}, 7},                    //
        {{"/L=-7"}, -7},                   //
        {{"/L=007"}, 7},                   // leading zeros
        {{"/L=$10"}, 16},                  //
        {{"/l=$ff"}, 255},                 // hex digits in either case
        {{"/L=-$10"}, -16},                // negated after the sign
        {{"/L=+$10"}, 16},                 //
        {{"/L=$FFFFFFFF"}, -1},            // a bit pattern of 32 bits
        {{"/L=$80000000"}, INT32_MIN},     //
        {{"/L=$000000010"}, 16},           // leading zeros are not significant
        {{"/L=$100000000"}, -1},           // 33 significant bits
        {{"/L=2147483647"}, 2147483647},   // 2^31 - 1
        {{"/L=2147483648"}, -1},           // 2^31
        {{"/L=-2147483648"}, INT32_MIN},   // -2^31
        {{"/L=-2147483649"}, -1},          //
        {{"/L=99999999999999999999"}, -1}, // far out of range
        {{"/L=12abc"}, -1},                // the whole text must be used
        {{"/L=abc"}, -1},                  //
        {{"/L=+"}, -1},                    // a sign alone
        {{"/L=-"}, -1},                    //
        {{"/L=$"}, -1},                    // "$" alone
        {{"/L=$G"}, -1},                   //
        {{"/L=1.5"}, -1},                  //
        {{"/L= 5"}, -1},                   // a blank is not a digit
        {{"/L=5 "}, -1},                   //
        {{"/L=--5"}, -1},                  //
        {{"/L=$-5"}, -1},                  //
        {{"/L=5", "/L=x"}, -1},            // the last match is the one read
        {{"/L=x", "/L=6"}, 6},             //
    };
    for (const Case& c : cases) {
        StartTestPlatform();
        SetArguments(c.args);
        EXPECT_EQ(SwitchNumber("/L="), c.value) << Joined(c.args);
    }
}

TEST(Switches, SwitchSizeReadsANumberWithAPowerOf1024In64Bits) {
    struct Case {
        std::vector<std::string> args;
        int64_t value;
    };
    constexpr int64_t K = 1024, M = K * K, G = M * K;
    const Case cases[] = {
        {{}, 0},                                      // absent
        {{"/T="}, 0},                                 // empty
        {{"/T=500"}, 500},                            // bytes
        {{"/T=4k"}, 4 * K},                           // either case
        {{"/t=4K"}, 4 * K},                           //
        {{"/T=10M"}, 10 * M},                         //
        {{"/T=3g"}, 3 * G},                           //
        {{"/T=$10K"}, 16 * K},                        // hexadecimal, then the unit
        {{"/T=+2M"}, 2 * M},                          //
        {{"/T=2147483647G"}, 2147483647 * G},         // the largest: past 32 bits
        {{"/T=$7FFFFFFFK"}, int64_t{0x7FFFFFFF} * K}, //
        {{"/T=-1K"}, -K},                             // negative: a caller's unusable value
        {{"/T=$FFFFFFFF"}, -1},                       // the bit pattern of -1, as /L= reads it
        {{"/T=0"}, 0},                                //
        {{"/T=0K"}, 0},                               //
        {{"/T=K"}, -1},                               // a unit alone
        {{"/T=1KK"}, -1},                             //
        {{"/T=1KB"}, -1},                             // no other ending
        {{"/T=1T"}, -1},                              //
        {{"/T=1.5M"}, -1},                            //
        {{"/T=2147483648"}, -1},                      // the number itself in 32 bits
        {{"/T= 5K"}, -1},                             //
        {{"/T=5K", "/T=7"}, 7},                       // the last one wins
    };
    for (const Case& c : cases) {
        StartTestPlatform();
        SetArguments(c.args);
        EXPECT_EQ(SwitchSize("/T="), c.value) << Joined(c.args);
    }
}

TEST(Switches, UsageErrorNamesTheFirstWordOrSwitchThatCannotRun) {
    struct Case {
        std::vector<std::string> args;
        const char* error; // UTF-8; "" when the command line can run
    };
    const Case cases[] = {
        {{}, ""},                         // no arguments: the help screen
        {{"--help", "--dry-run"}, ""},    // asked for, the help comes first
        {{"/A=a.log", "/L=5", "-h"}, ""}, //
        {{"/?"}, ""},                     // the DOS way to ask for the help
        {{"-?", "/L=x"}, ""},             // asked for, wherever it stands
        {{"/A=a.log", "/?", "/L=5"}, ""}, //
        {{"/A=/?", "/L=5"}, ""},          // a name that looks like it: no help
        {{"/A=a.log", "-?x", "/L=5"}, "argumento desconocido «-?x»"},
        {{"/A=a.log", "/L=5"}, ""},                //
        {{"/a=a.log", "/l=$A", "/x"}, ""},         // any case; $A is 10
        {{"/A=a.log", "/L=+7", "--version"}, ""},  //
        {{"/A=a.log", "/L=5", "/X1", "/Q"}, ""},   // "/" words of no switch: ignored
        {{"/A=a.log", "/L=5", "/FONDO=x"}, ""},    // a bad colour falls back silently
        {{"/A=", "/A=a.log", "/L=x", "/L=5"}, ""}, // the last of a repeated switch counts
        {{"/A=\xff.log", "/L=5"}, ""},             // a name is bytes, whatever they are
        {{"/A=a.log", "--dry-run", "/L=5"}, "argumento desconocido «--dry-run»"},
        {{"-n", "5", "a.log"}, "argumento desconocido «-n»"},
        {{"/A=c.log", "a.log", "/L=5"}, "argumento desconocido «a.log»"}, // a second name
        {{"/A=", "file", "/L=5"}, "argumento desconocido «file»"},
        {{"/A=a.log", "/L=5", ""}, "argumento desconocido «»"},
        {{"/L=5"}, "falta /A="},
        {{"/X"}, "falta /A="},
        {{"/A=", "/L=5"}, "falta el nombre del archivo en «/A=»"},
        {{"/A=a.log", "/A=", "/L=5"}, "falta el nombre del archivo en «/A=»"},
        {{"/A=a.log"}, "falta /L="},
        {{"/A=a.log", "/L="}, "falta la cantidad de líneas en «/L=»"},
        {{"/A=a.log", "/L=5k"}, "cantidad de líneas no válida «5k»"},
        {{"/A=a.log", "/L=0"}, "cantidad de líneas no válida «0»"},
        {{"/A=a.log", "/L=-5"}, "cantidad de líneas no válida «-5»"},
        {{"/A=a.log", "/L=2147483648"}, "cantidad de líneas no válida «2147483648»"},
        {{"/A=a.log", "/L=$FFFFFFFF"}, "cantidad de líneas no válida «$FFFFFFFF»"}, // -1
        // A size limits the trim instead of a line count, or beside it.
        {{"/A=a.log", "/T=1M"}, ""},
        {{"/A=a.log", "/t=4k", "/L=10", "/s", "/P"}, ""},
        {{"/A=a.log", "/T=5", "/T=1x", "/T=2G"}, ""}, // the last of a repeated switch counts
        {{"/A=a.log", "/S", "/P"}, "falta /L="},      // neither limit
        {{"/A=a.log", "/T=0"}, "tamaño no válido «0»"},
        {{"/A=a.log", "/T=1.5m"}, "tamaño no válido «1.5m»"}, // as typed
        {{"/A=a.log", "/T=-1K", "/L=5"}, "tamaño no válido «-1K»"},
        {{"/A=a.log", "/T="}, "tamaño no válido «»"},
        {{"/A=a.log", "/T=1M", "/L=x"}, "cantidad de líneas no válida «x»"},
        {{"/A=a.log", "/L=5", "/S1", "/PX"}, ""}, // no switch of the program: ignored
    };
    for (const Case& c : cases) {
        StartTestPlatform();
        SetArguments(c.args);
        EXPECT_EQ(UsageError(), Cp437(c.error)) << Joined(c.args);
    }
}
