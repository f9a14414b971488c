// The least a Qt program showing our window can cost: a bare 460 x 400
// frameless window with one label, nothing else. The whole-process benchmark
// compares the updater's start-up time and memory with this.
#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QWidget window(nullptr, Qt::FramelessWindowHint);
    window.setFixedSize(460, 400);
    window.setWindowTitle("Bare window");
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel("Connected to microphone."));
    window.show();
    return application.exec();
}
