// Source conversion on arbitrary bytes, in both modes: the conversion must never fail on a
// readable source, its output must hold no LF and no byte 26, and it must equal, byte for byte,
// a plain byte-at-a-time model of the conversion (one read of the whole source, names collected
// in full, the output buffer written out at 16374 bytes).
//
// Input: the first byte n asks for the rest to be repeated until the source holds at least
// n * 72 bytes (n < 240: up to 17 KiB, past the first write-out at many offsets) or
// (n - 239) * 16 KiB (up to 256 KiB, past the 128 KiB input blocks). Most inputs stay small,
// because every byte costs the instrumented conversion and its model alike.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdlib.h>
#include <string>
#include <string_view>
#include <unistd.h>

#include "foundation/NotValid.h"
#include "input/HTML_TXT.h"

// The model is not the code under test: leaving its byte comparisons out of the fuzzer's
// tracing makes an execution about a third cheaper.
#if defined(__clang__)
#define NOT_TRACED __attribute__((no_sanitize("coverage")))
#else
#define NOT_TRACED
#endif

namespace
{

void Check(bool condition, const char* what)
{
    if (!condition)
    {
        std::fprintf(stderr, "ConversionFuzz: %s\n", what);
        std::abort();
    }
}

/// The conversion as a straight transcription of its rules, for small sources only.
class ReferenceConversion
{
public:
    explicit ReferenceConversion(std::string_view source) : Source(source) {}

    NOT_TRACED std::string Run(bool html)
    {
        try
        {
            if (html)
                Html();
            else
                Plain();
        }
        catch (const EndOfSource&)
        {}
        if (Length > 0)
            File.append(Buffer, Length).push_back('\r');
        return File;
    }

private:
    struct EndOfSource
    {
    };

    NOT_TRACED unsigned char Next()
    {
        if (Pos >= Source.size())
            throw EndOfSource{};
        return static_cast<unsigned char>(Source[Pos++]);
    }

    NOT_TRACED void Put(unsigned char c)
    {
        if (Length >= sizeof Buffer)
        {
            File.append(Buffer, Length);
            Length = 0;
        }
        if (Length >= 2)
        {
            if ((Buffer[Length - 1] == '\t' || Buffer[Length - 1] == ' ') && (c == '\t' || c == ' '))
            {
                --Length;
                c = ' ';
            }
            if (Buffer[Length - 1] == '\r' && (c == '\r' || c == ' '))
            {
                --Length;
                c = '\r';
            }
        }
        Buffer[Length++] = static_cast<char>(c);
    }

    NOT_TRACED void PutText(const std::string& text)
    {
        for (char c : text)
            Put(static_cast<unsigned char>(c));
    }

    NOT_TRACED void Plain()
    {
        for (;;)
        {
            unsigned char c = Next();
            if (c == '\t')
                c = ' ';
            else if (c == '\n' || c == 26)
                c = '\r';
            Put(c);
        }
    }

    NOT_TRACED void Html()
    {
        for (;;)
        {
            const unsigned char a = Next();
            if (a == 26)
                Put('\r');
            else if (a == '\t' || a == '\n' || a == '\r')
                Put(' ');
            else if (a == '<')
                Tag();
            else if (a == '&')
                Entity();
            else
                Put(a);
        }
    }

    NOT_TRACED void Tag()
    {
        const unsigned char b = Next();
        if (b == '<')
        {
            Put('<');
            --Pos;
            return;
        }
        if (b == '\r' || b == ' ' || (b >= '1' && b <= '9') || b >= 129)
        {
            Put('<');
            Put(b);
            return;
        }
        std::string name;
        unsigned char c = b;
        while (c != ' ' && c != '>' && c != '\n' && c != '\r')
        {
            name.push_back(static_cast<char>(c));
            c = Next();
        }
        if (name == "!--")
        {
            std::string window(1, static_cast<char>(c));
            window.push_back(static_cast<char>(Next()));
            window.push_back(static_cast<char>(Next()));
            while (window != "-->")
            {
                window.erase(0, 1);
                window.push_back(static_cast<char>(Next()));
            }
            return;
        }
        PutText(tollmarsh::TagToText(name));
        if (c != '>')
            while (Next() != '>')
            {}
    }

    NOT_TRACED void Entity()
    {
        std::string name;
        unsigned char c = Next();
        while (c != ';' && c != '>' && c != ' ')
        {
            name.push_back(static_cast<char>(c));
            c = Next();
        }
        PutText(tollmarsh::EntityToText(name));
        if (c != ';')
            Put(c);
    }

    std::string_view Source;
    std::size_t Pos = 0;
    char Buffer[16374];
    std::size_t Length = 0;
    std::string File;
};

/// A private folder for the source and temporary files of this process, removed at exit.
class WorkFolder
{
public:
    WorkFolder()
    {
        char pattern[] = "/tmp/tollmarsh-fuzz-XXXXXX";
        Check(mkdtemp(pattern) != nullptr, "cannot create a work folder");
        Folder = pattern;
        Source = Folder + "/source";
        Temp = Folder + "/~prx0.tmp";
    }
    ~WorkFolder()
    {
        ::unlink(Source.c_str());
        ::unlink(Temp.c_str());
        ::rmdir(Folder.c_str());
    }

    std::string Folder;
    std::string Source;
    std::string Temp;
};

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    Check(static_cast<bool>(in), "cannot read the temporary file");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace tollmarsh;
    static WorkFolder work;
    if (size == 0)
        return 0;

    const std::string_view pattern(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t n = data[0];
    const std::size_t wanted = n < 240 ? n * 72 : (n - 239) * 16384;
    std::string source(pattern);
    while (!pattern.empty() && source.size() < wanted)
        source += pattern;
    {
        std::ofstream out(work.Source, std::ios::binary | std::ios::trunc);
        out.write(source.data(), static_cast<std::streamsize>(source.size()));
        Check(static_cast<bool>(out), "cannot write the source");
    }

    for (const ConvertMode mode : {cmPlainText, cmHtml})
    {
        ::unlink(work.Temp.c_str());
        std::string result;
        try
        {
            ConvertSourceFile(work.Source, work.Temp, mode, result);
        }
        catch (const ENotValid& e)
        {
            std::fprintf(stderr, "ConversionFuzz: failed with \"%s\"\n", e.what());
            std::abort();
        }
        Check(result == work.Temp, "result name is not the temporary file");
        const std::string converted = ReadAll(work.Temp);
        Check(converted.find('\n') == std::string::npos, "LF in the output");
        Check(converted.find('\x1a') == std::string::npos, "byte 26 in the output");
        Check(converted.size() <= source.size() + 1, "output longer than the source and its CR");
        Check(converted == ReferenceConversion(source).Run(mode == cmHtml), "output differs from the model");
    }
    return 0;
}
