#include "gnss/gnss_time.h"

#include <cstdlib>
#include <ctime>

uint32_t GetTimestamp()
{
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local {};
    localtime_r(&now.tv_sec, &local);
    return static_cast<uint32_t>(local.tm_sec) * 1000u + static_cast<uint32_t>(now.tv_nsec / 1000000);
}

const char *NMEA_Field(const NMEASentence *sentence, int n)
{
    if (n <= 0 || n >= ASCII_MAX_SEPARATORS)
        return sentence->text;
    // Unused index slots are 0; no separator can stand at position 0.
    if (sentence->comma_index[n - 1] == 0)
        return "";
    return ASCII_Msg_Parameter_Extract(const_cast<char *>(sentence->text), sentence->comma_index, n);
}

time_t ZdaToUtc(const NMEASentence *sentence)
{
    if (!sentence)
        return -1;
    double time = std::atof(NMEA_Field(sentence, 1));
    if (!(time >= 0.0 && time < 240000.0))
        return -1;
    long hhmmss = static_cast<long>(time);
    int day = std::atoi(NMEA_Field(sentence, 2));
    int month = std::atoi(NMEA_Field(sentence, 3));
    int year = std::atoi(NMEA_Field(sentence, 4));
    int hours = static_cast<int>(hhmmss / 10000);
    int minutes = static_cast<int>((hhmmss % 10000) / 100);
    int seconds = static_cast<int>(hhmmss % 100);
    if (year < 1980 || year > 2200 || month < 1 || month > 12 || day < 1 || day > 31 || minutes > 59 ||
        seconds > 60)
        return -1;
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hours;
    t.tm_min = minutes;
    t.tm_sec = seconds;
    // The fields are UTC: convert without the process's time zone.
    return timegm(&t);
}
