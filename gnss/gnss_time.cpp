#include "gnss/gnss_time.h"

#include <cstdlib>
#include <ctime>

uint32_t GetTimestamp()
{
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    // Every frame is stamped: the local time's second is worked out once a
    // second per thread (localtime_r consults the time zone each call).
    thread_local time_t known_second = -1;
    thread_local int known_tm_sec = 0;
    if (now.tv_sec != known_second) {
        struct tm local {};
        localtime_r(&now.tv_sec, &local);
        known_second = now.tv_sec;
        known_tm_sec = local.tm_sec;
    }
    return static_cast<uint32_t>(known_tm_sec) * 1000u + static_cast<uint32_t>(now.tv_nsec / 1000000);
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

int64_t Time_DaysFromCivil(int year, int month, int day)
{
    // Years counted from March, so that the leap day ends the year.
    int64_t y = static_cast<int64_t>(year) - (month <= 2 ? 1 : 0);
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t year_of_era = y - era * 400;
    int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

void Time_CivilFromDays(int64_t days, int *year, int *month, int *day)
{
    days += 719468;
    int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    int64_t day_of_era = days - era * 146097;
    int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    int64_t mp = (5 * day_of_year + 2) / 153;
    *day = static_cast<int>(day_of_year - (153 * mp + 2) / 5 + 1);
    *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *year = static_cast<int>(year_of_era + era * 400 + (*month <= 2 ? 1 : 0));
}

int64_t ZdaToUtc(const NMEASentence *sentence)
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
    // The fields are UTC; a day past the month's end rolls over as timegm's would.
    return Time_DaysFromCivil(year, month, 1) * 86400 + (day - 1) * 86400 + hours * 3600 + minutes * 60 + seconds;
}
