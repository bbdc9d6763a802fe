// The TQ8240R data record: the 225-byte image of the unit's state after a poll.
//
// This is a wire and storage format. The host publishes it under data id 5101, stores it as
// history and hands it back from its cache, and every consumer reads the fields by byte
// position. Multi-byte integers are little-endian; fields follow one another with no gap, so the
// type has alignment 1 and several multi-byte fields start at odd offsets. Never bind a pointer
// or reference of a wider type to one of these fields: write them as bytes.
//
// Registers without a field: 10 to 12, 29 to 41, 58 to 70, 97, 98, 101, 102, 150 and 151.
#pragma once

#include <cstddef>
#include <cstdint>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the record is a little-endian image built from host-order registers");

struct __attribute__((packed)) TQ8240R_Data_t {
  uint32_t dev_id;              //   0: device instance id, little-endian
  uint8_t reg0;                 //   4: low byte of register 0
  uint8_t reg1;                 //   5: low byte of register 1
  uint8_t reg2;                 //   6: low byte of register 2
  uint32_t reg3_4;              //   7: registers 3 (high half) and 4 (low half), little-endian
  uint32_t reg5_6;              //  11: registers 5 (high half) and 6 (low half), little-endian
  uint32_t reg7_8;              //  15: registers 7 (high half) and 8 (low half), little-endian
  uint8_t reg9;                 //  19: low byte of register 9
  uint8_t raw13_16[8];          //  20: registers 13 to 16 as received
  uint8_t raw17_20[8];          //  28: registers 17 to 20 as received
  uint8_t reg21;                //  36: low byte of register 21
  uint16_t reg22;               //  37: register 22, little-endian
  uint8_t raw23_24[4];          //  39: registers 23 to 24 as received
  uint16_t reg25;               //  43: register 25, little-endian
  uint16_t reg26;               //  45: register 26, little-endian
  uint16_t reg27;               //  47: register 27, little-endian
  uint16_t reg28;               //  49: register 28, little-endian
  uint8_t raw42_45[8];          //  51: registers 42 to 45 as received
  uint8_t raw46_49[8];          //  59: registers 46 to 49 as received
  uint8_t reg50;                //  67: low byte of register 50
  uint16_t reg51;               //  68: register 51, little-endian
  uint8_t raw52_53[4];          //  70: registers 52 to 53 as received
  uint16_t reg54;               //  74: register 54, little-endian
  uint16_t reg55;               //  76: register 55, little-endian
  uint16_t reg56;               //  78: register 56, little-endian
  uint16_t reg57;               //  80: register 57, little-endian
  uint8_t smoke_alarm;          //  82: low byte of register 71
  uint8_t reg72;                //  83: low byte of register 72
  uint8_t reg73;                //  84: low byte of register 73
  uint8_t reg74;                //  85: low byte of register 74
  uint8_t water_alarm;          //  86: low byte of register 75
  uint32_t reg76_77;            //  87: registers 76 (high half) and 77 (low half), little-endian
  uint32_t reg78_79;            //  91: registers 78 (high half) and 79 (low half), little-endian
  uint8_t over_temp_alarm;      //  95: low byte of register 80
  uint8_t under_temp_alarm;     //  96: low byte of register 81
  uint8_t over_humidity_alarm;  //  97: low byte of register 82
  uint32_t reg83_84;            //  98: registers 83 (high half) and 84 (low half), little-endian
  uint32_t reg85_86;            // 102: registers 85 (high half) and 86 (low half), little-endian
  uint32_t reg87_88;            // 106: registers 87 (high half) and 88 (low half), little-endian
  uint8_t reg89;                // 110: low byte of register 89
  uint8_t reg90;                // 111: low byte of register 90
  uint8_t reg91;                // 112: low byte of register 91
  uint8_t reg92;                // 113: low byte of register 92
  uint32_t reg93_94;            // 114: registers 93 (high half) and 94 (low half), little-endian
  uint32_t reg95_96;            // 118: registers 95 (high half) and 96 (low half), little-endian
  uint32_t reg99_100;           // 122: registers 99 (high half) and 100 (low half), little-endian
  uint32_t reg103_104;          // 126: registers 103 (high half) and 104 (low half), little-endian
  uint32_t reg105_106;          // 130: registers 105 (high half) and 106 (low half), little-endian
  uint32_t reg107_108;          // 134: registers 107 (high half) and 108 (low half), little-endian
  uint32_t reg109_110;          // 138: registers 109 (high half) and 110 (low half), little-endian
  uint32_t reg111_112;          // 142: registers 111 (high half) and 112 (low half), little-endian
  uint32_t reg113_114;          // 146: registers 113 (high half) and 114 (low half), little-endian
  uint8_t reg115;               // 150: low byte of register 115
  uint8_t reg116;               // 151: low byte of register 116
  uint8_t reg117;               // 152: low byte of register 117
  uint8_t reg118;               // 153: low byte of register 118
  uint8_t reg119;               // 154: low byte of register 119
  uint8_t reg120;               // 155: low byte of register 120
  uint8_t reg121;               // 156: low byte of register 121
  uint8_t reg122;               // 157: low byte of register 122
  uint8_t reg123;               // 158: low byte of register 123
  uint8_t reg124;               // 159: low byte of register 124
  uint8_t reg125;               // 160: low byte of register 125
  uint8_t reg126;               // 161: low byte of register 126
  uint8_t reg127;               // 162: low byte of register 127
  uint8_t reg128;               // 163: low byte of register 128
  uint8_t reg129;               // 164: low byte of register 129
  uint32_t reg130_131;          // 165: registers 130 (high half) and 131 (low half), little-endian
  uint32_t reg132_133;          // 169: registers 132 (high half) and 133 (low half), little-endian
  uint32_t reg134_135;          // 173: registers 134 (high half) and 135 (low half), little-endian
  uint32_t reg136_137;          // 177: registers 136 (high half) and 137 (low half), little-endian
  uint32_t reg138_139;          // 181: registers 138 (high half) and 139 (low half), little-endian
  uint32_t reg140_141;          // 185: registers 140 (high half) and 141 (low half), little-endian
  uint32_t reg142_143;          // 189: registers 142 (high half) and 143 (low half), little-endian
  uint32_t reg144_145;          // 193: registers 144 (high half) and 145 (low half), little-endian
  uint32_t reg146_147;          // 197: registers 146 (high half) and 147 (low half), little-endian
  uint32_t reg148_149;          // 201: registers 148 (high half) and 149 (low half), little-endian
  uint8_t reg152;               // 205: low byte of register 152
  uint8_t reg153;               // 206: low byte of register 153
  uint8_t reg154;               // 207: low byte of register 154
  uint8_t reg155;               // 208: low byte of register 155
  uint32_t reg156_157;          // 209: registers 156 (high half) and 157 (low half), little-endian
  uint32_t reg158_159;          // 213: registers 158 (high half) and 159 (low half), little-endian
  uint8_t smoke2_alarm;         // 217: low byte of register 160
  uint8_t update_time[7];       // 218: packed local time of the round
};

static_assert(sizeof(TQ8240R_Data_t) == 225, "the record is 225 bytes");
static_assert(alignof(TQ8240R_Data_t) == 1, "the record is packed");

// Every field pinned: a field that moves or changes width breaks the build.
static_assert(offsetof(TQ8240R_Data_t, dev_id) == 0 && sizeof(TQ8240R_Data_t::dev_id) == 4,
              "dev_id");
static_assert(offsetof(TQ8240R_Data_t, reg0) == 4 && sizeof(TQ8240R_Data_t::reg0) == 1, "reg0");
static_assert(offsetof(TQ8240R_Data_t, reg1) == 5 && sizeof(TQ8240R_Data_t::reg1) == 1, "reg1");
static_assert(offsetof(TQ8240R_Data_t, reg2) == 6 && sizeof(TQ8240R_Data_t::reg2) == 1, "reg2");
static_assert(offsetof(TQ8240R_Data_t, reg3_4) == 7 && sizeof(TQ8240R_Data_t::reg3_4) == 4,
              "reg3_4");
static_assert(offsetof(TQ8240R_Data_t, reg5_6) == 11 && sizeof(TQ8240R_Data_t::reg5_6) == 4,
              "reg5_6");
static_assert(offsetof(TQ8240R_Data_t, reg7_8) == 15 && sizeof(TQ8240R_Data_t::reg7_8) == 4,
              "reg7_8");
static_assert(offsetof(TQ8240R_Data_t, reg9) == 19 && sizeof(TQ8240R_Data_t::reg9) == 1, "reg9");
static_assert(offsetof(TQ8240R_Data_t, raw13_16) == 20 && sizeof(TQ8240R_Data_t::raw13_16) == 8,
              "raw13_16");
static_assert(offsetof(TQ8240R_Data_t, raw17_20) == 28 && sizeof(TQ8240R_Data_t::raw17_20) == 8,
              "raw17_20");
static_assert(offsetof(TQ8240R_Data_t, reg21) == 36 && sizeof(TQ8240R_Data_t::reg21) == 1, "reg21");
static_assert(offsetof(TQ8240R_Data_t, reg22) == 37 && sizeof(TQ8240R_Data_t::reg22) == 2, "reg22");
static_assert(offsetof(TQ8240R_Data_t, raw23_24) == 39 && sizeof(TQ8240R_Data_t::raw23_24) == 4,
              "raw23_24");
static_assert(offsetof(TQ8240R_Data_t, reg25) == 43 && sizeof(TQ8240R_Data_t::reg25) == 2, "reg25");
static_assert(offsetof(TQ8240R_Data_t, reg26) == 45 && sizeof(TQ8240R_Data_t::reg26) == 2, "reg26");
static_assert(offsetof(TQ8240R_Data_t, reg27) == 47 && sizeof(TQ8240R_Data_t::reg27) == 2, "reg27");
static_assert(offsetof(TQ8240R_Data_t, reg28) == 49 && sizeof(TQ8240R_Data_t::reg28) == 2, "reg28");
static_assert(offsetof(TQ8240R_Data_t, raw42_45) == 51 && sizeof(TQ8240R_Data_t::raw42_45) == 8,
              "raw42_45");
static_assert(offsetof(TQ8240R_Data_t, raw46_49) == 59 && sizeof(TQ8240R_Data_t::raw46_49) == 8,
              "raw46_49");
static_assert(offsetof(TQ8240R_Data_t, reg50) == 67 && sizeof(TQ8240R_Data_t::reg50) == 1, "reg50");
static_assert(offsetof(TQ8240R_Data_t, reg51) == 68 && sizeof(TQ8240R_Data_t::reg51) == 2, "reg51");
static_assert(offsetof(TQ8240R_Data_t, raw52_53) == 70 && sizeof(TQ8240R_Data_t::raw52_53) == 4,
              "raw52_53");
static_assert(offsetof(TQ8240R_Data_t, reg54) == 74 && sizeof(TQ8240R_Data_t::reg54) == 2, "reg54");
static_assert(offsetof(TQ8240R_Data_t, reg55) == 76 && sizeof(TQ8240R_Data_t::reg55) == 2, "reg55");
static_assert(offsetof(TQ8240R_Data_t, reg56) == 78 && sizeof(TQ8240R_Data_t::reg56) == 2, "reg56");
static_assert(offsetof(TQ8240R_Data_t, reg57) == 80 && sizeof(TQ8240R_Data_t::reg57) == 2, "reg57");
static_assert(offsetof(TQ8240R_Data_t, smoke_alarm) == 82 &&
                  sizeof(TQ8240R_Data_t::smoke_alarm) == 1,
              "smoke_alarm");
static_assert(offsetof(TQ8240R_Data_t, reg72) == 83 && sizeof(TQ8240R_Data_t::reg72) == 1, "reg72");
static_assert(offsetof(TQ8240R_Data_t, reg73) == 84 && sizeof(TQ8240R_Data_t::reg73) == 1, "reg73");
static_assert(offsetof(TQ8240R_Data_t, reg74) == 85 && sizeof(TQ8240R_Data_t::reg74) == 1, "reg74");
static_assert(offsetof(TQ8240R_Data_t, water_alarm) == 86 &&
                  sizeof(TQ8240R_Data_t::water_alarm) == 1,
              "water_alarm");
static_assert(offsetof(TQ8240R_Data_t, reg76_77) == 87 && sizeof(TQ8240R_Data_t::reg76_77) == 4,
              "reg76_77");
static_assert(offsetof(TQ8240R_Data_t, reg78_79) == 91 && sizeof(TQ8240R_Data_t::reg78_79) == 4,
              "reg78_79");
static_assert(offsetof(TQ8240R_Data_t, over_temp_alarm) == 95 &&
                  sizeof(TQ8240R_Data_t::over_temp_alarm) == 1,
              "over_temp_alarm");
static_assert(offsetof(TQ8240R_Data_t, under_temp_alarm) == 96 &&
                  sizeof(TQ8240R_Data_t::under_temp_alarm) == 1,
              "under_temp_alarm");
static_assert(offsetof(TQ8240R_Data_t, over_humidity_alarm) == 97 &&
                  sizeof(TQ8240R_Data_t::over_humidity_alarm) == 1,
              "over_humidity_alarm");
static_assert(offsetof(TQ8240R_Data_t, reg83_84) == 98 && sizeof(TQ8240R_Data_t::reg83_84) == 4,
              "reg83_84");
static_assert(offsetof(TQ8240R_Data_t, reg85_86) == 102 && sizeof(TQ8240R_Data_t::reg85_86) == 4,
              "reg85_86");
static_assert(offsetof(TQ8240R_Data_t, reg87_88) == 106 && sizeof(TQ8240R_Data_t::reg87_88) == 4,
              "reg87_88");
static_assert(offsetof(TQ8240R_Data_t, reg89) == 110 && sizeof(TQ8240R_Data_t::reg89) == 1,
              "reg89");
static_assert(offsetof(TQ8240R_Data_t, reg90) == 111 && sizeof(TQ8240R_Data_t::reg90) == 1,
              "reg90");
static_assert(offsetof(TQ8240R_Data_t, reg91) == 112 && sizeof(TQ8240R_Data_t::reg91) == 1,
              "reg91");
static_assert(offsetof(TQ8240R_Data_t, reg92) == 113 && sizeof(TQ8240R_Data_t::reg92) == 1,
              "reg92");
static_assert(offsetof(TQ8240R_Data_t, reg93_94) == 114 && sizeof(TQ8240R_Data_t::reg93_94) == 4,
              "reg93_94");
static_assert(offsetof(TQ8240R_Data_t, reg95_96) == 118 && sizeof(TQ8240R_Data_t::reg95_96) == 4,
              "reg95_96");
static_assert(offsetof(TQ8240R_Data_t, reg99_100) == 122 && sizeof(TQ8240R_Data_t::reg99_100) == 4,
              "reg99_100");
static_assert(offsetof(TQ8240R_Data_t, reg103_104) == 126 &&
                  sizeof(TQ8240R_Data_t::reg103_104) == 4,
              "reg103_104");
static_assert(offsetof(TQ8240R_Data_t, reg105_106) == 130 &&
                  sizeof(TQ8240R_Data_t::reg105_106) == 4,
              "reg105_106");
static_assert(offsetof(TQ8240R_Data_t, reg107_108) == 134 &&
                  sizeof(TQ8240R_Data_t::reg107_108) == 4,
              "reg107_108");
static_assert(offsetof(TQ8240R_Data_t, reg109_110) == 138 &&
                  sizeof(TQ8240R_Data_t::reg109_110) == 4,
              "reg109_110");
static_assert(offsetof(TQ8240R_Data_t, reg111_112) == 142 &&
                  sizeof(TQ8240R_Data_t::reg111_112) == 4,
              "reg111_112");
static_assert(offsetof(TQ8240R_Data_t, reg113_114) == 146 &&
                  sizeof(TQ8240R_Data_t::reg113_114) == 4,
              "reg113_114");
static_assert(offsetof(TQ8240R_Data_t, reg115) == 150 && sizeof(TQ8240R_Data_t::reg115) == 1,
              "reg115");
static_assert(offsetof(TQ8240R_Data_t, reg116) == 151 && sizeof(TQ8240R_Data_t::reg116) == 1,
              "reg116");
static_assert(offsetof(TQ8240R_Data_t, reg117) == 152 && sizeof(TQ8240R_Data_t::reg117) == 1,
              "reg117");
static_assert(offsetof(TQ8240R_Data_t, reg118) == 153 && sizeof(TQ8240R_Data_t::reg118) == 1,
              "reg118");
static_assert(offsetof(TQ8240R_Data_t, reg119) == 154 && sizeof(TQ8240R_Data_t::reg119) == 1,
              "reg119");
static_assert(offsetof(TQ8240R_Data_t, reg120) == 155 && sizeof(TQ8240R_Data_t::reg120) == 1,
              "reg120");
static_assert(offsetof(TQ8240R_Data_t, reg121) == 156 && sizeof(TQ8240R_Data_t::reg121) == 1,
              "reg121");
static_assert(offsetof(TQ8240R_Data_t, reg122) == 157 && sizeof(TQ8240R_Data_t::reg122) == 1,
              "reg122");
static_assert(offsetof(TQ8240R_Data_t, reg123) == 158 && sizeof(TQ8240R_Data_t::reg123) == 1,
              "reg123");
static_assert(offsetof(TQ8240R_Data_t, reg124) == 159 && sizeof(TQ8240R_Data_t::reg124) == 1,
              "reg124");
static_assert(offsetof(TQ8240R_Data_t, reg125) == 160 && sizeof(TQ8240R_Data_t::reg125) == 1,
              "reg125");
static_assert(offsetof(TQ8240R_Data_t, reg126) == 161 && sizeof(TQ8240R_Data_t::reg126) == 1,
              "reg126");
static_assert(offsetof(TQ8240R_Data_t, reg127) == 162 && sizeof(TQ8240R_Data_t::reg127) == 1,
              "reg127");
static_assert(offsetof(TQ8240R_Data_t, reg128) == 163 && sizeof(TQ8240R_Data_t::reg128) == 1,
              "reg128");
static_assert(offsetof(TQ8240R_Data_t, reg129) == 164 && sizeof(TQ8240R_Data_t::reg129) == 1,
              "reg129");
static_assert(offsetof(TQ8240R_Data_t, reg130_131) == 165 &&
                  sizeof(TQ8240R_Data_t::reg130_131) == 4,
              "reg130_131");
static_assert(offsetof(TQ8240R_Data_t, reg132_133) == 169 &&
                  sizeof(TQ8240R_Data_t::reg132_133) == 4,
              "reg132_133");
static_assert(offsetof(TQ8240R_Data_t, reg134_135) == 173 &&
                  sizeof(TQ8240R_Data_t::reg134_135) == 4,
              "reg134_135");
static_assert(offsetof(TQ8240R_Data_t, reg136_137) == 177 &&
                  sizeof(TQ8240R_Data_t::reg136_137) == 4,
              "reg136_137");
static_assert(offsetof(TQ8240R_Data_t, reg138_139) == 181 &&
                  sizeof(TQ8240R_Data_t::reg138_139) == 4,
              "reg138_139");
static_assert(offsetof(TQ8240R_Data_t, reg140_141) == 185 &&
                  sizeof(TQ8240R_Data_t::reg140_141) == 4,
              "reg140_141");
static_assert(offsetof(TQ8240R_Data_t, reg142_143) == 189 &&
                  sizeof(TQ8240R_Data_t::reg142_143) == 4,
              "reg142_143");
static_assert(offsetof(TQ8240R_Data_t, reg144_145) == 193 &&
                  sizeof(TQ8240R_Data_t::reg144_145) == 4,
              "reg144_145");
static_assert(offsetof(TQ8240R_Data_t, reg146_147) == 197 &&
                  sizeof(TQ8240R_Data_t::reg146_147) == 4,
              "reg146_147");
static_assert(offsetof(TQ8240R_Data_t, reg148_149) == 201 &&
                  sizeof(TQ8240R_Data_t::reg148_149) == 4,
              "reg148_149");
static_assert(offsetof(TQ8240R_Data_t, reg152) == 205 && sizeof(TQ8240R_Data_t::reg152) == 1,
              "reg152");
static_assert(offsetof(TQ8240R_Data_t, reg153) == 206 && sizeof(TQ8240R_Data_t::reg153) == 1,
              "reg153");
static_assert(offsetof(TQ8240R_Data_t, reg154) == 207 && sizeof(TQ8240R_Data_t::reg154) == 1,
              "reg154");
static_assert(offsetof(TQ8240R_Data_t, reg155) == 208 && sizeof(TQ8240R_Data_t::reg155) == 1,
              "reg155");
static_assert(offsetof(TQ8240R_Data_t, reg156_157) == 209 &&
                  sizeof(TQ8240R_Data_t::reg156_157) == 4,
              "reg156_157");
static_assert(offsetof(TQ8240R_Data_t, reg158_159) == 213 &&
                  sizeof(TQ8240R_Data_t::reg158_159) == 4,
              "reg158_159");
static_assert(offsetof(TQ8240R_Data_t, smoke2_alarm) == 217 &&
                  sizeof(TQ8240R_Data_t::smoke2_alarm) == 1,
              "smoke2_alarm");
static_assert(offsetof(TQ8240R_Data_t, update_time) == 218 &&
                  sizeof(TQ8240R_Data_t::update_time) == 7,
              "update_time");
